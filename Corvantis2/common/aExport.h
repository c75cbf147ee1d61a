// Marks the names that other programs may use. The device library is built with hidden
// symbols: only a declaration marked aEXPORT leaves the shared library, everything else stays
// inside it.
#ifndef _aExport_H_
#define _aExport_H_

// Gives a function, variable or class of the public interface default visibility.
#define aEXPORT __attribute__((visibility("default")))

#endif
