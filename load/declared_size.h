// The size a file's header declares, read by the loader itself for the
// formats the general decoder takes (whose library has no header reader of
// its own to call), so that load/input_limits.h can judge it before the
// decoder allocates anything.
#ifndef GLOBESPIN_LOAD_DECLARED_SIZE_H_
#define GLOBESPIN_LOAD_DECLARED_SIZE_H_

#include <optional>

#include "load/input_limits.h"

namespace globespin {

// The size declared by the header of the regular file open at `fd`, for
// PAM; sides above 2^32 - 1 are
// given as 2^32 - 1. Reads with pread: the descriptor's offset is left as it
// was. nullopt for other formats and for headers that cannot be read (the
// decoder then judges the file; the image library enforces the ceiling on
// what it decodes itself, see SetImageLibraryLimit()). Throws
// std::bad_alloc.
std::optional<DeclaredSize> ReadDeclaredSize(int fd);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_DECLARED_SIZE_H_
