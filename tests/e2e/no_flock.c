/* Preloaded into the launcher by the end-to-end tests: a file system that
 * cannot lock, as some network homes are. */
#include <errno.h>
#include <sys/file.h>

int flock(int fd, int operation) {
    (void)fd;
    (void)operation;
    errno = ENOLCK;
    return -1;
}
