// The root of the runtime's collections.
#pragma once

#include "KorTypes.h"

// KorCollecRoot is the common base of collections; a collection's own
// destructor runs before this one.
class MORDANE_API KorCollecRoot {
 public:
  KorCollecRoot() noexcept = default;
  KorCollecRoot(const KorCollecRoot&) noexcept = default;
  KorCollecRoot& operator=(const KorCollecRoot&) noexcept = default;
  virtual ~KorCollecRoot();
};
