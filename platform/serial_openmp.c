/* libimagequant parallelises with OpenMP. On the few thousand pixels of a
 * palette its worker threads cost more than they save: they spin after each
 * parallel region, taking cores from the threads that render and map frames,
 * and even a team of one thread ends every region with a barrier whose
 * release is a futex system call (some 1,100 per palette, about 2 ms of a
 * 3.8 ms palette here).
 *
 * The program defines libgomp's entry points itself. An executable's
 * definition takes precedence over libgomp's for the whole process, so
 * libimagequant's regions run here: the body once, on the calling thread,
 * which is what a team of one thread does. Inside it, omp_get_num_threads()
 * is 1 and omp_get_thread_num() is 0, so work-sharing loops give that thread
 * every iteration, and omp_get_max_threads() is 1, so per-thread buffers
 * are made for that one thread. Atomic sections take one lock, since
 * palettes may be made on two threads at once. Other OpenMP code in the
 * process (a codec library behind the general decoder, say) runs
 * single-threaded too. With these, libimagequant's static archive links
 * without libgomp (platform/Platform.cmake).
 *
 * Built only with GLOBESPIN_SERIAL_OPENMP, and only where the libimagequant
 * found at configure time calls GOMP_parallel (platform/Platform.cmake). */
#include <pthread.h>

#define GLOBESPIN_OPENMP_ENTRY __attribute__((visibility("default")))

typedef void (*RegionBody)(void*);

GLOBESPIN_OPENMP_ENTRY void GOMP_parallel(RegionBody fn, void* data,
                                          unsigned num_threads,
                                          unsigned flags) {
  (void)num_threads;
  (void)flags;
  fn(data);
}

GLOBESPIN_OPENMP_ENTRY int omp_get_max_threads(void) { return 1; }
GLOBESPIN_OPENMP_ENTRY int omp_get_num_threads(void) { return 1; }
GLOBESPIN_OPENMP_ENTRY int omp_get_thread_num(void) { return 0; }

static pthread_mutex_t atomic_section = PTHREAD_MUTEX_INITIALIZER;
GLOBESPIN_OPENMP_ENTRY void GOMP_atomic_start(void) {
  pthread_mutex_lock(&atomic_section);
}
GLOBESPIN_OPENMP_ENTRY void GOMP_atomic_end(void) {
  pthread_mutex_unlock(&atomic_section);
}
