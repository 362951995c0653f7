// kp_host tasks: a scripted session over the kernel's host API, for the
// end-to-end tests (not listed by --help). It starts the kernel, prints
// "ready HOME CONFIG", then reads one operation per line on stdin and
// answers each with one line on stdout, until "quit" or the end of stdin;
// the tasks still held are then stopped and released.
//
// Words are separated by spaces; in place of a text, "-" passes an empty
// text (length 0) and "@config" the session's configuration folder.
//   create|resume|upload LINK SAVE CONFIG NAME -> "<op> RESULT [ID]"
//   check|delete LINK SAVE CONFIG NAME         -> "<op> RESULT"
//   files LINK SAVE CONFIG NAME                -> "files RESULT COUNT PATH..."
//   parse LINK                                 -> "parse RESULT SIZE HASH NAME"
//   start|stop|request-stop|release ID         -> "<op> RESULT"
//   stat ID -> "stat RESULT state=S size=N hash=H written=W ready=R error=E
//              path=P temp=T"
//   wait ID STATE SECONDS                      -> "wait ok|timeout STATE"
//   link ID [FLAGS]                            -> "link RESULT TEXT"
//   hash ID                                    -> "hash RESULT HEX"
//   output ID -> "output OUT_RESULT HAS_OUTPUT IN_RESULT HAS_INPUT
//              ALL_RESULT HAS_ALL": the data output, the verified data input
//              and the input of all written data
//   resources ID -> "resources RESULT COUNT URL..."
//   feed ID FILE START LENGTH -> "feed 0" or "feed 1 REASON": bytes of a
//              local file written through the task's data output
#pragma once

#include "host/command_line.h"

// 0 at the end of the script; 1 with one line on stderr when the kernel
// cannot start or does not unload; 2 for arguments.
int tasks_command(const host_options& options);
