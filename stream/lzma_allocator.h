// LzmaAllocator: the LZMA SDK's allocator interface over AllocHooks. Each
// block carries its size in a 4-byte prefix, because the SDK's free callback
// is not told the size and AllocHooks' Free must be.
// Threading: stateless; safe wherever AllocHooks is.
#pragma once

// The SDK's ISzAlloc is an unnamed struct and cannot be forward-declared.
#include "Types.h"

namespace qpatch {

// The one instance handed to LzmaDecode. Its allocate returns null when
// AllocHooks has no memory (or the request plus prefix exceeds 32 bits);
// its free of null does nothing.
ISzAlloc* LzmaAllocator();

}  // namespace qpatch
