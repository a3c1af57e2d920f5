#include "capture/DriverSearch.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "base/TrustedPath.h"

namespace gander {

namespace {

// The run path's text as the object's dynamic section holds it; nullptr
// when it has none.
const char* RunPathText(const link_map& object) {
  ElfW(Addr) strings = 0;
  const ElfW(Dyn)* runPath = nullptr;
  const ElfW(Dyn)* oldRunPath = nullptr;
  for (const ElfW(Dyn)* entry = object.l_ld; entry->d_tag != DT_NULL; ++entry) {
    if (entry->d_tag == DT_STRTAB) {
      strings = entry->d_un.d_ptr;
    } else if (entry->d_tag == DT_RUNPATH) {
      runPath = entry;
    } else if (entry->d_tag == DT_RPATH) {
      oldRunPath = entry;
    }
  }
  // The loader ignores DT_RPATH where there is a DT_RUNPATH.
  const ElfW(Dyn)* chosen = runPath != nullptr ? runPath : oldRunPath;
  if (strings == 0 || chosen == nullptr) {
    return nullptr;
  }
  // Where the loader could, it relocated the section's addresses in place;
  // where not (a read-only section), an address is still relative to the
  // object's base, below which nothing of it lies.
  if (strings < object.l_addr) {
    strings += object.l_addr;
  }
  return reinterpret_cast<const char*>(strings) + chosen->d_un.d_val;
}

// What $ORIGIN stands for in object's run path: its own directory.
std::string OriginOf(const link_map& object) {
  if (object.l_name == nullptr || object.l_name[0] == '\0') {
    const auto directory = ExecutableDirectory();
    return directory ? *directory : std::string();
  }
  const std::string path = object.l_name;
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".")
                                    : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

// entry with $ORIGIN and ${ORIGIN} replaced by origin; empty when it holds
// another substitution, or $ORIGIN where the origin is unknown.
std::string Expanded(std::string_view entry, const std::string& origin) {
  std::string expanded;
  while (!entry.empty()) {
    const size_t dollar = entry.find('$');
    expanded += entry.substr(0, dollar);
    if (dollar == std::string_view::npos) {
      break;
    }
    entry.remove_prefix(dollar);
    size_t length = 0;
    if (entry.starts_with("${ORIGIN}")) {
      length = 9;
    } else if (entry.starts_with("$ORIGIN")) {
      length = 7;
    }
    if (length == 0 || origin.empty()) {
      return {};
    }
    expanded += origin;
    entry.remove_prefix(length);
  }
  return expanded;
}

// The non-empty entries of text between any of separators.
std::vector<std::string> Entries(std::string_view text, const char* separators) {
  std::vector<std::string> entries;
  while (!text.empty()) {
    const size_t end = text.find_first_of(separators);
    if (end != 0) {
      entries.emplace_back(text.substr(0, end));
    }
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return entries;
}

}  // namespace

std::vector<std::string> SearchPathDirectories(const char* value) {
  // The loader takes ';' as well as ':' between LD_LIBRARY_PATH's entries.
  return value == nullptr ? std::vector<std::string>() : Entries(value, ":;");
}

std::vector<std::string> OwnRunPath() {
  Dl_info info{};
  link_map* object = nullptr;
  if (dladdr1(reinterpret_cast<const void*>(&OwnRunPath), &info, reinterpret_cast<void**>(&object),
              RTLD_DL_LINKMAP) == 0 ||
      object == nullptr || object->l_ld == nullptr) {
    return {};
  }
  const char* text = RunPathText(*object);
  if (text == nullptr) {
    return {};
  }
  const std::string origin = OriginOf(*object);
  std::vector<std::string> directories;
  for (const std::string& entry : Entries(text, ":")) {
    if (std::string directory = Expanded(entry, origin); !directory.empty()) {
      directories.push_back(std::move(directory));
    }
  }
  return directories;
}

std::string FirstHolding(const std::vector<std::string>& directories, const std::string& name) {
  for (const std::string& directory : directories) {
    const std::string path = directory + "/" + name;
    if (access(path.c_str(), F_OK) == 0) {
      return path;
    }
  }
  return {};
}

}  // namespace gander
