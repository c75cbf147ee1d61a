// The TCP ports on which the test process itself listens, from the kernel's socket table.
#ifndef _ListeningPorts_H_
#define _ListeningPorts_H_

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

// Gathers the socket inodes behind this process's own open descriptors, then keeps the local port
// of each listening row in /proc/net/tcp whose inode is one of them.
inline std::set<int> listeningPorts() {
    std::set<std::string> mine;
    if (DIR *fds = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(fds)) {
            char target[64] = "";
            std::string path = std::string("/proc/self/fd/") + entry->d_name;
            ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            // A socket descriptor's link reads like "socket:[12345]"; the text after the
            // 8-character prefix up to n-1 drops the closing bracket and leaves the inode.
            if (n > 0 && strncmp(target, "socket:[", 8) == 0)
                mine.insert(std::string(target + 8, target + n - 1));
        }
        closedir(fds);
    }
    std::set<int> ports;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        // State 0A is the kernel's listening state; the local field is "hexaddress:hexport", so
        // "0100007F:1F90" yields port 8080.
        if (state == "0A" && mine.count(inode))
            ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
    return ports;
}

#endif
