// A host that uses the library through its exported surface alone, as it is
// shipped: withdrawals whose removal must search elsewhere in the collection,
// after other withdrawals have reshaped it. With KELVANE_TESTS_LINK_LIBRARY
// this runs libKelvane.so on whatever runtime it is loaded against.
#include <gtest/gtest.h>

#include <array>

#include "KorTom.h"
#include "KorTomComponentId.h"
#include "KorTomInSession.h"
#include "support/HostWorld.h"
#include "support/LibraryTest.h"

namespace kelvane_test {
namespace {

class HostTest : public LibraryTest {};

KorTomInSession* Access() {
  void* out = nullptr;
  if (FAILED(KorTom::Acces(IID_KorTomInSession, &out))) return nullptr;
  return static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(out));
}

// Three components declared, the third withdrawn; the first one's GetImpl
// then answers another object, so that the removal of its cell does not find
// it in the bucket of its new hash; then the first is withdrawn. Every cell
// leaves the table, every component gets its references back.
TEST_F(HostTest, AWithdrawalFindsACellWhoseHashHasChanged) {
  SessionScope session;
  std::array<ComponentRef, 3> components;
  ComponentRef elsewhere;
  std::array<KorTomComponentId, 3> ids;
  KorTomInSession* table = Access();
  ASSERT_NE(table, nullptr);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(table->DeclareInSession(components[i]->First(), ids[i]), S_OK);
  ASSERT_EQ(table->RemoveFromSession(ids[2]), S_OK);
  components[0]->PlaceImpl(elsewhere.get());
  ASSERT_EQ(table->RemoveFromSession(ids[0]), S_OK);
  KorITomComponent* out = nullptr;
  EXPECT_EQ(ids[0].GetComponent(&out), E_FAIL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(components[0]->Refs(), 1u) << "the withdrawal released the component";
  EXPECT_EQ(components[2]->Refs(), 1u);
  ASSERT_EQ(ids[1].GetComponent(&out), S_OK);
  EXPECT_EQ(out, components[1]->First());
  out->Release();
  components[0]->PlaceImpl(nullptr);
  // The first component is declared nowhere now: declared again, it gets a
  // new cell, and the second one's is still found.
  KorTomComponentId again;
  ASSERT_EQ(table->DeclareInSession(components[0]->First(), again), S_OK);
  EXPECT_EQ(again == ids[0], 0);
  KorTomComponentId second(components[1]->Second());
  EXPECT_EQ(second == ids[1], 1);
  table->Release();
  EXPECT_EQ(session.End(), S_OK);
  EXPECT_EQ(components[1]->Refs(), 1u) << "the session's end emptied the table";
}

}  // namespace
}  // namespace kelvane_test
