/* What the examples share: where they find their files, and how they show
 * a start-up failure. Include it first: it asks for the POSIX declarations
 * that finding the running program needs. */
#ifndef VARIX_EXAMPLE_H
#define VARIX_EXAMPLE_H

#ifndef _POSIX_C_SOURCE
#define _POSIX_C_SOURCE 200809L
#endif

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "varix/varix.h"

/* The file that the program uses, written into path: the one that the
 * command line names (its one argument), else the file called name in the
 * directory of the running program, so that the program runs from any
 * directory. Returns path, or NULL, with a message, when the name does not
 * fit. */
static char* example_file(int argc, char** argv, const char* name, char path[PATH_MAX]) {
  if (argc > 1 && strlen(argv[1]) < PATH_MAX) return strcpy(path, argv[1]);
  if (argc <= 1) {
    const ssize_t n = readlink("/proc/self/exe", path, PATH_MAX - 1);
    if (n > 0) {
      path[n] = '\0';
      char* const slash = strrchr(path, '/');
      if (slash != NULL && (size_t)(slash + 1 - path) + strlen(name) < PATH_MAX) {
        strcpy(slash + 1, name);
        return path;
      }
    }
  }
  fprintf(stderr, "%s: no usable path for %s\n", argv[0], name);
  return NULL;
}

/* Start-up returns the first failure: the system file transfer has codes
 * 20 to 24 of its own, everything else is the card's or the link's. */
static void report_startup_failure(const char* program, char* system_file, int result) {
  fprintf(stderr, "%s: controller start-up failed (code %d)\n", program, result);
  if (result >= 20 && result <= 24)
    txbfErrorReport(system_file, result);
  else
    InitQuorErrorReport(result);
}

#endif
