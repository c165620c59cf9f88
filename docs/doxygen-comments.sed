# Doxygen's input filter for the public headers, whose comments are plain //
# comments as in the rest of the code: a whole-line // comment is read as
# documentation of what follows it, the comment that opens a header (the one
# before #pragma once) as the file's, and a comment line indented by three or
# more spaces (an example) as code. Lines keep their numbers, so that
# Doxygen's warnings name the header's own lines.
s,^\([[:space:]]*\)//   ,\1///     ,
s,^\([[:space:]]*\)//$,\1///,
s,^\([[:space:]]*\)//\([^/]\),\1///\2,
s,^#pragma once$,/// @file,
