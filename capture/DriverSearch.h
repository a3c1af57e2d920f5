// Where the program's own libPacket.so lies. The loader's search by bare
// name goes on past the directories the program names to the system's
// (ld.so.cache, /usr/lib), where the libPacket.so of another install may
// lie, and would load that one silently when the package the program was
// built against was moved or removed. These name the directories the
// program's builder and its user chose, so the capture layer can load
// from them by path.
//
// Linux only (capture/Packet32.cpp). Any thread.
#pragma once

#include <string>
#include <vector>

namespace gander {

// The directories the run path of the object that holds the capture layer
// (the program, or a library that linked it) names, DT_RUNPATH or else
// DT_RPATH, in order, with $ORIGIN expanded as the loader expands it;
// entries with other substitutions are left out. Empty when it has none.
std::vector<std::string> OwnRunPath();

// The directories a search path such as LD_LIBRARY_PATH names, in order;
// empty entries are left out. value may be nullptr.
std::vector<std::string> SearchPathDirectories(const char* value);

// "DIR/name" for the first of directories that holds an entry name; empty
// when none does.
std::string FirstHolding(const std::vector<std::string>& directories, const std::string& name);

}  // namespace gander
