#!/usr/bin/env python3
"""Doxygen input filter: reads the public headers' own comments as documentation.

The headers are commented in plain `//` lines. For Doxygen this filter turns
  - a comment block directly above a declaration or #define (no blank line between) into a
    `///` block for it,
  - a comment after code on the same line into a `///<` comment for that code,
  - a comment above a run of macros, enumerators or fields into the heading of each of them,
  - the comment block at the top of the file (above the include guard) into the file's
    description, appended at the end so that line numbers stay the same.
Comments followed by a blank line (headings of a group) stay plain. Usage: doxygen_comments.py
FILE (the filtered text goes to standard output).
"""
import re
import sys

TRAILING = re.compile(r'^(\s*[^/\s].*?;|\s*[^/\s].*?,|\s*#define .*?|\s*[^/\s][^"]*?)(\s+)// (.*)$')


def is_comment(line):
    return line.lstrip().startswith("//")


def brief(lines, start, end):
    """The first sentence of a comment block."""
    text = " ".join(lines[k].lstrip()[2:].strip() for k in range(start, end))
    match = re.match(r"(.+?\.)(\s|$)", text)
    return match.group(1) if match else text


def share(lines, out, start, end):
    """A comment above a run of macros, enumerators or fields (no blank line between them)
    heads the whole run: each further member of the run without a comment of its own gets its
    first sentence. Functions are documented one by one, or as a member group
    (`/**@{*/ ... /**@}*/` in the header, whose first member's comment serves the rest)."""
    text = brief(lines, start, end)
    k = end
    first = True
    while k < len(lines) and lines[k].strip() and not is_comment(lines[k]):
        line = lines[k].strip()
        if "(" in line or line.startswith("}") or line.endswith("{"):
            break
        if not first and "//" not in line:
            out[k] = lines[k].rstrip() + " ///< " + text
        first = False
        k += 1


def filtered(lines):
    out = list(lines)
    header = []
    i = 0
    while i < len(lines) and is_comment(lines[i]):
        header.append(lines[i].lstrip()[2:].strip())
        i += 1
    start = i
    while i < len(lines):
        if is_comment(lines[i]):
            j = i
            while j < len(lines) and is_comment(lines[j]):
                j += 1
            follower = lines[j].strip() if j < len(lines) else ""
            documents = follower and not follower.startswith(("#include", "#ifndef", "#endif",
                                                              "}", "public:", "private:"))
            if documents:
                for k in range(i, j):
                    indent = lines[k][:len(lines[k]) - len(lines[k].lstrip())]
                    out[k] = indent + "///" + lines[k].lstrip()[2:]
                share(lines, out, i, j)
            i = j
            continue
        match = TRAILING.match(lines[i])
        if match and '"' not in match.group(1):
            out[i] = match.group(1) + match.group(2) + "///< " + match.group(3)
        i += 1
    del start
    if header:
        out.append("/** @file")
        out.extend(" * " + text for text in header)
        out.append(" */")
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        lines = source.read().split("\n")
    sys.stdout.write("\n".join(filtered(lines)))


if __name__ == "__main__":
    main()
