/* The image library's core module carries OpenGL interoperability that this
 * program never uses, and its archive refers to three GLX entry points for
 * it. They are defined here as a process without an OpenGL context sees
 * them: no current context, no display, no extension functions. The
 * library's OpenGL calls then fail with its own error, and a run does not
 * load libGLX and the X11 libraries behind it. */
#include <stddef.h>

void* glXGetCurrentContext(void) { return NULL; }
void* glXGetCurrentDisplay(void) { return NULL; }
void (*glXGetProcAddressARB(const unsigned char* name))(void) {
  (void)name;
  return NULL;
}
