// The boxes of an animated AVIF as libavif writes it, made to say the same
// thing on every libavif: no clock times, and a loop that repeats forever.
// Plain byte work on the file; it links no libavif.
#ifndef GLOBESPIN_EXPORT_AVIF_BOXES_H_
#define GLOBESPIN_EXPORT_AVIF_BOXES_H_

#include <cstdint>
#include <vector>

namespace globespin {

// Zeroes the creation and modification times ("unknown") of the movie
// ('moov/mvhd') and of every track ('trak/tkhd') and its media
// ('mdia/mdhd') in `*bytes`: libavif stamps them with the clock, and the
// same frames must give the same bytes. Leaves malformed boxes as they are.
void ClearAvifTimes(std::vector<uint8_t>* bytes);

// Makes the first track of the sequence in `*bytes` loop forever, stated as
// libavif 1.x states it for a repetition count of "infinite": an edit list
// ('trak/edts/elst', version 1, flags 1: it repeats) of one edit that shows
// the whole media (its 'mdhd' duration, in the movie's timescale) from its
// start at rate 1, placed after the track header (and after 'tref' when
// there is one); the movie's and the track's durations indefinite (all
// bits set). A file whose track has an edit list already (libavif 1.x
// writes one) is left as it is. Otherwise the boxes that hold the new one
// grow by its size, and every offset into the file past it is moved along
// with the bytes: the chunk offsets ('stco', 'co64') of every track and the
// item locations ('meta/iloc', construction method 0). Returns false, with
// `*bytes` as it was, when the file is not such a sequence (no 'moov' with a
// 'trak' holding 'tkhd' and 'mdia/mdhd', a box that runs past its parent) or
// a moved offset would not fit its field.
bool StateAvifLoop(std::vector<uint8_t>* bytes);

}  // namespace globespin

#endif  // GLOBESPIN_EXPORT_AVIF_BOXES_H_
