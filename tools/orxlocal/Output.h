// The tool's standard output. Every write to it goes through here, so that a write that fails
// (a full disk, /dev/full, a closed pipe) is noticed where it happens, with its errno, and a
// command that lost output never exits 0.
//
// A write error ends the command with one line on stderr, "orxlocal: write error: <reason>",
// and exit code 1, as coreutils do. A closed pipe (EPIPE) is not an error to report: the reader
// has what it wanted; the command stops and the tool ends as SIGPIPE would have ended it, after
// it has cleaned up (finishOutput).
//
// Per process; the functions are safe for concurrent use only as far as stdio is (each call is
// one locked stdio call), which is what the relay thread of `task run` needs.
#pragma once

#include <string_view>

namespace ORX::tool {

// Makes SIGPIPE interrupt nothing: a write into a closed pipe then fails with EPIPE, which the
// writers below note, instead of killing the tool before it cleans up. A handler rather than
// SIG_IGN, so that programs the tool starts get the default disposition back at exec.
void catchBrokenPipe();

// Print to stdout; false once any write to it has failed (this one or an earlier one).
bool printOut(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool writeOut(std::string_view bytes);
// Flushes stdout; false when that or an earlier write failed.
bool flushOut();

// Records that a write to descriptor 1 made outside stdio failed with `error`.
void noteOutputError(int error);
// Whether a write to stdout has failed, and whether the failure was a closed pipe.
bool outputFailed();
bool outputBroken();

// Flushes and closes stdout and reports a failure of any write to it: the exit code the tool
// ends with (`exitCode`, or 1 after a write error). After a closed pipe it does not return: the
// tool ends by SIGPIPE, quietly.
int finishOutput(int exitCode);

}  // namespace ORX::tool
