// A table object of the test's own, for tests of cells, identifiers, glues and
// the table itself without sessions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "Kelvane.h"
#include "KorTomComponentId.h"
#include "TomCell.h"
#include "support/LibraryTest.h"

namespace kelvane_test {

// A component whose implementation object sits at a chosen address, to make
// hashes collide. The object itself is only counted; nothing is asked of the
// implementation address but its value.
class PlacedComponent final : public KorITomComponent {
 public:
  explicit PlacedComponent(std::uintptr_t address) : address_(address) {}
  KorBaseUnknown* GetImpl(int) const override { return reinterpret_cast<KorBaseUnknown*>(address_); }

 private:
  std::uintptr_t address_;
};

class TableTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    table_ = new Kelvane;
    ASSERT_NE(table_, nullptr);
  }
  // Releasing the creation reference destroys the table, which empties it.
  void TearDown() override {
    if (table_ != nullptr) table_->Release();
    LibraryTest::TearDown();
  }

  // The cell `id` designates, or null.
  static TomCell* CellOf(const KorTomComponentId& id) { return KorTomIdentifierCell::Of(id); }
  int CellCount() const {
    return table_->CellTable() != nullptr ? table_->CellTable()->Size() : 0;
  }
  // Declares `component` and answers its identifier.
  KorTomComponentId Declare(KorITomComponent* component) {
    KorTomComponentId id;
    EXPECT_EQ(table_->DeclareInSession(component, id), S_OK);
    EXPECT_TRUE(!id == 0);
    return id;
  }

  Kelvane* table_ = nullptr;
};

}  // namespace kelvane_test
