// A file's working image and a whole run's frames from it, held to the
// reference pipeline.
#ifndef GLOBESPIN_TESTS_SUPPORT_LOADED_FRAMES_H_
#define GLOBESPIN_TESTS_SUPPORT_LOADED_FRAMES_H_

#include <gtest/gtest.h>

#include <string>

namespace globespin::testing {

// Loads the panorama at `path` as the program does (the renderer planned
// from the working size, only the rows its frames read reduced), checks
// that those rows are under 60 % of the working image's, and compares the
// frames at yaws 0, 6, 174 and 354 with those of the straightforward
// pipeline on the image library's whole-image decode and resize.
::testing::AssertionResult FramesEqualTheStraightforwardPipeline(
    const std::string& path);

// Loads the panorama at `path` whole, then only a band of its working
// image's rows (the middle third), and compares both with the image
// library's whole-image decode and resize, which must succeed.
::testing::AssertionResult WorkImageEqualsTheReference(const std::string& path);

}  // namespace globespin::testing

#endif  // GLOBESPIN_TESTS_SUPPORT_LOADED_FRAMES_H_
