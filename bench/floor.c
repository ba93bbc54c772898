/* The least a program must do for each of brimtal's three paths on a
 * typical ticket, durably, with no checks beyond the system's own: the
 * floor that bench/run.sh measures the tool against. Built statically,
 * as the release build of the tool is.
 *
 *   floor exists TICKET    open, read, the status line
 *   floor insert TICKET    also the append of one line and fdatasync
 *   floor rewrite TICKET   also a temporary file in the ticket's directory,
 *                          its bytes, fsync, rename and the directory's fsync
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char buffer[256 * 1024];

static int status(const char* path, const char* ending) {
  char line[4096];
  int n = snprintf(line, sizeof line, "[Brimtal v1.1] %s: %s\r\n", path, ending);
  return n > 0 && write(1, line, (size_t)n) == n ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  const char* mode = argv[1];
  const char* path = argv[2];
  int rewrite = strcmp(mode, "rewrite") == 0;
  int insert = strcmp(mode, "insert") == 0;
  int fd = open(path, insert ? O_RDWR : O_RDONLY);
  if (fd < 0) return 1;
  ssize_t size = 0;
  for (ssize_t n; (n = read(fd, buffer + size, sizeof buffer - (size_t)size)) > 0;) size += n;
  if (insert) {
    static const char line[] = "LDesc NASA Astronomy Picture of the Day\r\n";
    if (pwrite(fd, line, sizeof line - 1, size) != (ssize_t)sizeof line - 1) return 1;
    if (fdatasync(fd) != 0) return 1;
    return close(fd) != 0 || status(path, "Inserting LDesc");
  }
  if (rewrite) {
    char temp[4096], directory[4096];
    const char* slash = strrchr(path, '/');
    int length = slash ? (int)(slash - path) : 1;
    snprintf(directory, sizeof directory, "%.*s", length, slash ? path : ".");
    snprintf(temp, sizeof temp, "%s/.floor-temp", directory);
    int out = open(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0 || write(out, buffer, (size_t)size) != size || fsync(out) != 0 || close(out) != 0) {
      return 1;
    }
    if (rename(temp, path) != 0) return 1;
    int dir = open(directory, O_RDONLY | O_DIRECTORY);
    if (dir < 0 || fsync(dir) != 0 || close(dir) != 0) return 1;
    return close(fd) != 0 || status(path, "Removing LDesc / Inserting LDesc");
  }
  return close(fd) != 0 || status(path, "LDesc already exists");
}
