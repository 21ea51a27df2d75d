// Finding and loading the decoder plugins (the general decoder,
// load/formats/imread_plugin.h, and the TIFF decoder,
// load/formats/tiff_plugin.h).
#ifndef GLOBESPIN_LOAD_PLUGIN_LOADER_H_
#define GLOBESPIN_LOAD_PLUGIN_LOADER_H_

#include <cstddef>

#include "load/load_status.h"

namespace globespin {

// A plugin: where it is, what it is entered by, what loading it takes.
struct Plugin {
  const char* file_name;     // looked for beside the executable
  const char* install_path;  // the absolute path it is installed to
  const char* entry;         // the symbol to find in it
  // The address space its libraries map. That and the decode budget
  // (load/input_limits.h) are made sure of before it is loaded: some of
  // its libraries allocate in their static constructors and cannot report
  // a failure there, and a decoder may not report one either.
  size_t address_space;
  void (*before_loading)();  // called once before it is loaded, or null
  void* found = nullptr;     // the entry, once loaded
};

// The entry point of `*plugin`, loaded on first call: from beside the
// executable (the build tree puts every binary in one directory, told
// through /proc or, without it, through the path the program was started
// by) or from its install path, fixed when the program is configured; never
// from one found through the current directory. Safe to call from several
// threads at once; a plugin is loaded once and never unloaded. On failure
// returns null and `*status` says why: kNoDescriptors or kOutOfMemory when
// the dynamic loader ran out (or the address space for it cannot be had),
// else kNoDecoder (neither file exists, or the plugin or a library it needs
// is missing or damaged).
void* PluginEntry(Plugin* plugin, LoadStatus* status);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_PLUGIN_LOADER_H_
