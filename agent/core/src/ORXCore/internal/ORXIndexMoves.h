// ORXIndexMoves: the moves of whole entries that an insert into a sorted index of a cache file,
// a removal from it or a copy of it makes, with the widest vector moves the processor has.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ORX::detail {

// The entries these moves know: a key of kMovedKeyBytes bytes followed by a self-relative 32-bit
// link (ORXSharedMemoryManager::pointer_type), kMovedEntryBytes in all, packed.
inline constexpr size_t kMovedKeyBytes = 128;
inline constexpr size_t kMovedEntryBytes = kMovedKeyBytes + sizeof(int32_t);

// Copies the `count` entries at `from` to `to`: the keys byte for byte, each link re-relativised
// as pointer_type::assignMoved does (null stays null, a target out of reach becomes the word that
// leads outside). Entry by entry, each whole before the next in program order, from the last one
// down when `descending` (a shift up within one array, where the ranges overlap), else from the
// first one up: a writer killed inside leaves at most the entry it was writing torn, every other
// one whole in one place or both.
void moveIndexEntries(char* to, const char* from, uint32_t count, bool descending) noexcept;

}  // namespace ORX::detail
