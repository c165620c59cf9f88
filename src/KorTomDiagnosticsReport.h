// Internal, diagnostics build only: the report writers (KorTomDiagnostics.h).
// Every line of a report starts with "kelvane: " and goes to standard error
// in one write(2).
#pragma once

#ifdef KELVANE_DIAGNOSTICS

#include <cstdint>

#include "KorTomDiagnostics.h"

namespace KorTomDiagnostics {

class Symboliser;

// One line of a report, formatted as printf does.
[[gnu::format(printf, 1, 2)]] void Line(const char* format, ...);

const char* Plural(std::uint64_t count, const char* one, const char* many);

// The frames of `stack`, one line each, after `indent`.
void WriteStack(Symboliser& names, const Stack& stack, const char* indent);

// A declared cell the emptying under way (if any) kills: gathered for the
// retention report that the outermost emptying prints.
void NoteEmptied(const CellRecord& record) noexcept;

}  // namespace KorTomDiagnostics

#endif  // KELVANE_DIAGNOSTICS
