// Runs the module's import-time version comparison on the cases given on
// standard input, one "version-string|major|minor" per line, and prints
// "match|runtime" for each.
#include <iostream>
#include <string>

#include "version.hpp"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::size_t a = line.find('|'), b = line.find('|', a + 1);
        std::string version = line.substr(0, a);
        int major = std::stoi(line.substr(a + 1, b - a - 1));
        int minor = std::stoi(line.substr(b + 1));
        char runtime[32];
        bool match = corvenic::versions_match(version.c_str(), major, minor, runtime,
                                              sizeof runtime);
        std::cout << (match ? "match" : "mismatch") << '|' << runtime << '\n';
    }
    return 0;
}
