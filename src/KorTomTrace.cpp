#include "KorTomTrace.h"

#include <iostream>
#include <string>

#include "KorTomDiagnostics.h"

namespace {

// The pieces go out through the unformatted functions (write, put, flush),
// which read neither the stream's flags, width and fill nor its locale: the
// line is the same whatever the host left std::cout in, and the host's
// formatting state, a pending width included, is left as it was.
void WritePieces(std::ostream& out, const char* prefix, const char* message, char* file,
                 int line) {
  out.write(prefix, static_cast<std::streamsize>(std::char_traits<char>::length(prefix)));
  out.put('"');
  // A null message is written as an empty one.
  if (message != nullptr)
    out.write(message, static_cast<std::streamsize>(std::char_traits<char>::length(message)));
  out.put('"');
  if (file != nullptr) {
    out.write("  ", 2);
    out.write(file, static_cast<std::streamsize>(std::char_traits<char>::length(file)));
    out.write(" [ ", 3);
    // Plain decimal, a minus sign only for negative lines, no grouping. The
    // magnitude is taken unsigned: negating the lowest int overflows.
    char digits[12];  // "-2147483648"
    char* const end = digits + sizeof digits;
    char* begin = end;
    unsigned magnitude = line < 0 ? 0u - static_cast<unsigned>(line) : static_cast<unsigned>(line);
    do {
      *--begin = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (line < 0) *--begin = '-';
    out.write(begin, end - begin);
    out.write(" ] ", 3);
    out.flush();
  }
  // The end of line flushes, as std::endl would, and one more flush follows:
  // a host that counts or intercepts flushes sees the same as it always has.
  out.put('\n');
  out.flush();
  out.flush();
}

// Nothing leaves a trace function. The host's exception mask is lifted while
// the line is written, so a failing stream only sets its error state; putting
// the mask back then throws inside (the standard stream does that when the
// state and the mask meet), and the stream is left as any failed write leaves
// it: bad, with the host's mask, so the host's next output sees the failure.
HRESULT WriteTrace(const char* prefix, const char* message, char* file, int line) noexcept {
  std::ostream& out = std::cout;
  const std::ios_base::iostate mask = out.exceptions();
  try {
    out.exceptions(std::ios_base::goodbit);
    WritePieces(out, prefix, message, file, line);
  } catch (...) {
    // A tied stream's flush, or a stream buffer, may still throw.
  }
  try {
    out.exceptions(mask);
  } catch (...) {
    // The mask is set before the standard stream throws.
  }
  return E_FAIL;
}

}  // namespace

HRESULT KorTomDebugFct(const char* const message, char* file, int line) noexcept {
  KELVANE_DIAG_ENTRY();
  return WriteTrace("<** KorTom Debug ", message, file, line);
}

HRESULT KorTomFailedFct(const char* const message, char* file, int line) noexcept {
  KELVANE_DIAG_ENTRY();
  return WriteTrace("...   KorTomKO E_FAIL (usage) ", message, file, line);
}
