// Links against the image library's static core module the way the program
// does (see platform/Platform.cmake).
#include <opencv2/core.hpp>

int main() {
  cv::Mat image(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  cv::Mat copy;
  image.copyTo(copy);
  return cv::countNonZero(copy.reshape(1)) == 48 ? 0 : 1;
}
