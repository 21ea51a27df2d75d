#include "load/plugin_loader.h"

#include <dlfcn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "load/input_limits.h"

namespace globespin {
namespace {

// The directory of the running executable's real file, or nullopt when it
// cannot be told. Asked of /proc first; without /proc, the path the program
// was started by (AT_EXECFN), resolved through links. Never the current
// directory on its own: a bare name, which tells no directory, gives
// nullopt.
std::optional<std::string> ExecutableDirectory() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe;
  if (n > 0 && buf[0] == '/') {
    exe.assign(buf, static_cast<size_t>(n));
  } else {
    const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (started == nullptr || std::strchr(started, '/') == nullptr ||
        realpath(started, buf) == nullptr) {
      return std::nullopt;
    }
    exe = buf;
  }
  return exe.substr(0, exe.rfind('/'));
}

// The errno value that the dynamic loader's reason `why` (dlerror()) names
// when it ran out of descriptors or memory; 0 for any other reason.
int ErrnoOfDlopenFailure(const char* why) {
  const std::string reason = why ? why : "";
  auto says = [&reason](const char* text) {
    return reason.find(text) != std::string::npos;
  };
  for (const int error : {EMFILE, ENFILE, ENOMEM}) {
    // The loader gives either the error's text or its number.
    if (says(std::strerror(error)) ||
        says(("Error " + std::to_string(error)).c_str())) {
      return error;
    }
  }
  // Failures to map a segment or allocate its own structures.
  for (const char* text :
       {"failed to map", "cannot map", "cannot allocate", "out of memory"}) {
    if (says(text)) return ENOMEM;
  }
  return 0;
}

}  // namespace

void* PluginEntry(Plugin* plugin, LoadStatus* status) {
  // Runs on several threads at once in a batch: one loads the plugin, the
  // others wait for it (and try again after a failure, which may have been
  // for want of memory or descriptors at that moment).
  static std::mutex loading;
  const std::lock_guard<std::mutex> lock(loading);
  if (plugin->found) return plugin->found;
  if (plugin->before_loading) plugin->before_loading();
  std::vector<std::string> places;
  if (const std::optional<std::string> dir = ExecutableDirectory()) {
    places.push_back(*dir + "/" + plugin->file_name);
  }
  places.emplace_back(plugin->install_path);
  *status = LoadStatus::kNoDecoder;
  for (const std::string& path : places) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) *status = StatusOfErrno(errno);
      continue;
    }
    if (!AddressSpaceCanBeHad(plugin->address_space +
                              (MaxDecodeMegabytes() << 20))) {
      *status = LoadStatus::kOutOfMemory;
      return nullptr;
    }
    if (void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      plugin->found = dlsym(lib, plugin->entry);
      return plugin->found;
    }
    // The file is there: it could not be loaded for lack of descriptors or
    // memory (mapping a segment, thread-local storage), or because it, or
    // a library it needs, is missing or damaged.
    const int error = ErrnoOfDlopenFailure(dlerror());
    *status = error != 0 ? StatusOfErrno(error) : LoadStatus::kNoDecoder;
    return nullptr;
  }
  return nullptr;
}

}  // namespace globespin
