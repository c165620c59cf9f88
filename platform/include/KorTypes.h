// Basic types of the component runtime: result codes and interface identifiers.
#pragma once

#include <cstdint>
#include <cstring>

#include "MordaneExport.h"

// A 32-bit signed result code: negative means failure.
using HRESULT = std::int32_t;
using ULONG = std::uint32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// A 16-byte globally unique identifier in the standard layout.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;

static_assert(sizeof(GUID) == 16, "GUID must be 16 bytes without padding");

// The one identifier equality of the code base: the same address, or the same
// four 32-bit words in order (which is the same 16 bytes).
inline bool KorIsEqualIID(const IID& a, const IID& b) noexcept {
  return &a == &b || std::memcmp(&a, &b, sizeof(IID)) == 0;
}
