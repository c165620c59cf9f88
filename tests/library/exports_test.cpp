// The exported surface of libKelvane.so is exactly its published list: every
// name is there and nothing else of the library's own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// The 82 exported names. The ABI variants of one constructor or destructor
// demangle alike, and a class's typeinfo counts as its virtual table.
const std::set<std::string> kExported = {
    // KorITomComponent
    "KorITomComponent::KorITomComponent()",
    "KorITomComponent::KorITomComponent(KorITomComponent const&)",
    "KorITomComponent::~KorITomComponent()",
    "KorITomComponent::operator=(KorITomComponent const&)",
    "KorITomComponent::MetaObject()",
    "KorITomComponent::ClassId()",
    "KorITomComponent::ClassName()",
    "KorITomComponent::meta_object",
    "vtable for KorITomComponent",
    "IID_KorITomComponent",
    "KorITomComponent_var::__CastTo(IUnknown*)",
    // KorITomHolder
    "KorITomHolder::KorITomHolder()",
    "KorITomHolder::KorITomHolder(KorITomHolder const&)",
    "KorITomHolder::~KorITomHolder()",
    "KorITomHolder::operator=(KorITomHolder const&)",
    "KorITomHolder::MetaObject()",
    "KorITomHolder::ClassId()",
    "KorITomHolder::ClassName()",
    "KorITomHolder::meta_object",
    "vtable for KorITomHolder",
    "IID_KorITomHolder",
    // KorTomInSession
    "KorTomInSession::KorTomInSession()",
    "KorTomInSession::KorTomInSession(KorTomInSession const&)",
    "KorTomInSession::~KorTomInSession()",
    "KorTomInSession::operator=(KorTomInSession const&)",
    "KorTomInSession::MetaObject()",
    "KorTomInSession::ClassId()",
    "KorTomInSession::ClassName()",
    "KorTomInSession::meta_object",
    "vtable for KorTomInSession",
    "IID_KorTomInSession",
    // The other identifiers
    "IID_KorTomCell",
    "IID_KorTomComponentAdapter",
    // KorTomComponentId
    "KorTomComponentId::KorTomComponentId()",
    "KorTomComponentId::KorTomComponentId(KorITomComponent*, KorTom*)",
    "KorTomComponentId::KorTomComponentId(KorTomComponentId const&)",
    "KorTomComponentId::~KorTomComponentId()",
    "KorTomComponentId::operator=(KorTomComponentId const&)",
    "KorTomComponentId::operator!() const",
    "KorTomComponentId::operator==(KorTomComponentId const&) const",
    "KorTomComponentId::operator!=(KorTomComponentId const&) const",
    "KorTomComponentId::GetComponent(KorITomComponent**) const",
    "KorTomComponentId::QueryInterface(GUID const&, void**) const",
    "KorTomComponentId::SetUsage(TomCell*, short)",
    // KorTomComponentIdGlue
    "KorTomComponentIdGlue::KorTomComponentIdGlue()",
    "KorTomComponentIdGlue::~KorTomComponentIdGlue()",
    "KorTomComponentIdGlue::operator new(unsigned long)",
    "KorTomComponentIdGlue::operator delete(void*)",
    "KorTomComponentIdGlue::operator!() const",
    "KorTomComponentIdGlue::GetComponentId(KorTomComponentId&) const",
    "KorTomComponentIdGlue::GetValue(void*&) const",
    "KorTomComponentIdGlue::Init(KorTomComponentId const&, GUID const&, void*)",
    "KorTomComponentIdGlue::KillGlue()",
    "KorTomComponentIdGlue::SetGlue(TomCell*, short)",
    "KorTomComponentIdGlue::InitComponentAdapter(KorTomComponentAdapter*)",
    "KorTomComponentIdGlueSearch(KorTomComponentId const&, GUID const&, void*&)",
    // KorTom
    "KorTom::operator=(KorTom const&)",
    "KorTom::Acces(GUID const&, void**)",
    // KorHashTabTomCell
    "KorHashTabTomCell::KorHashTabTomCell(unsigned int (*)(TomCell*), int (*)(TomCell*, TomCell*), int)",
    "KorHashTabTomCell::KorHashTabTomCell(KorHashTabTomCell const&)",
    "KorHashTabTomCell::~KorHashTabTomCell()",
    "KorHashTabTomCell::operator=(KorHashTabTomCell const&)",
    "KorHashTabTomCell::operator==(KorHashTabTomCell const&) const",
    "KorHashTabTomCell::operator!=(KorHashTabTomCell const&) const",
    "KorHashTabTomCell::operator[](KorHashCodeIter const&) const",
    "KorHashTabTomCell::CreateIterator() const",
    "KorHashTabTomCell::Insert(TomCell*)",
    "KorHashTabTomCell::Remove(TomCell*)",
    "KorHashTabTomCell::KeyLocatePosition(int, int&, int&) const",
    "KorHashTabTomCell::Next(int&, int&) const",
    "KorHashTabTomCell::Size() const",
    "vtable for KorHashTabTomCell",
    // Hash and trace functions
    "HashInSession(KorITomComponent const*)",
    "HashKeyTomCell_InSession(TomCell*)",
    "CompareTomCell_InSession(TomCell*, TomCell*)",
    "KorTomDebugFct(char const*, char*, int)",
    "KorTomFailedFct(char const*, char*, int)",
    // Plain names
    "CreateTIEKorTomInSessionKelvane",
    "CreateTIEKorITomComponentKorTomComponentAdapter",
    "CreateTIEKorITomHolderKorTomSession",
    "KorTomKO",
    "VELDRANE_QPX2_INTERNAL_Kelvane",
};

// Symbols that are not the library's own: weak copies of the virtual table and
// typeinfo of the platform interface IUnknown, which has no key function so
// every user emits them, and the indicators a sanitizer build adds per global.
bool IsForeign(const std::string& name) {
  // The leading space makes the suffix match a whole name after "for", as in "vtable for
  // IUnknown". A function that merely takes an IUnknown pointer, such as
  // KorITomComponent_var::__CastTo(IUnknown*), ends differently and still counts as the library's
  // own.
  const std::string unknown = " for IUnknown";
  // The length test must come first: the sizes are unsigned, so for a shorter name the subtraction
  // would wrap round and compare would throw std::out_of_range. For "vtable for IUnknown", 19
  // characters less 13 starts the comparison at 6, the space before "for".
  const bool aboutIUnknown = name.size() > unknown.size() &&
                             name.compare(name.size() - unknown.size(), unknown.size(), unknown) == 0;
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  return aboutIUnknown || name.rfind("__odr_asan", 0) == 0;
}

// Folds a class's typeinfo and typeinfo name into its virtual table entry: "typeinfo for
// KorITomHolder" loses its 13-character prefix and becomes "vtable for KorITomHolder". In the
// caller's set the three symbols are then one name. Other names come back unchanged.
std::string Normalised(std::string name) {
  for (const char* prefix : {"typeinfo name for ", "typeinfo for "}) {
    const std::string p = prefix;
    if (name.compare(0, p.size(), p) == 0) return "vtable for " + name.substr(p.size());
  }
  return name;
}

// The demangled names of the dynamic symbols the library defines.
std::set<std::string> DynamicSymbols(const std::string& library) {
  // A set, because the constructor and destructor variants give the same demangled text several
  // times.
  std::set<std::string> names;
  // The options select the dynamic symbol table, leave out symbols the library only imports, and
  // demangle the C++ names so that they can be compared with the list.
  const std::string command = "nm -D --defined-only -C '" + library + "'";
  FILE* pipe = popen(command.c_str(), "r");
  // With no pipe the result is empty, and the test then reports every published name as missing.
  if (pipe == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // "<address> <type> <name>"
    const auto first = text.find(' ');
    // Only the first two spaces separate fields, since demangled names contain spaces themselves.
    // In "0000000000001a20 T KorTom::Acces(GUID const&, void**)" they are at 16 and 18, so the
    // name is everything from 19 on. When there is no first space, npos is passed on, because npos
    // + 1 would wrap to 0 and restart the search.
    const auto second = first == std::string::npos ? first : text.find(' ', first + 1);
    // A line without both separators holds no symbol entry and is skipped.
    if (second == std::string::npos) continue;
    names.insert(text.substr(second + 1));
  }
  // pclose waits for the command and returns its status, so a missing or failing nm shows up here
  // and not just as missing names. The check is an EXPECT because an ASSERT cannot be used in a
  // function that returns a value.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return names;
}

TEST(Exports, AreExactlyThePublishedNames) {
  // The set silently drops a name listed twice, so the count catches a duplicate as well as a
  // forgotten or added entry. Change the number together with the list.
  ASSERT_EQ(kExported.size(), 82u);
  std::set<std::string> exported;
  for (const std::string& name : DynamicSymbols(KELVANE_LIBRARY)) {
    if (IsForeign(name)) continue;
    exported.insert(Normalised(name));
  }
  // The two differences are collected separately, so a failure prints the names concerned and
  // tells a lost export from an unlisted one.
  std::set<std::string> missing, extra;
  for (const std::string& name : kExported)
    if (exported.count(name) == 0) missing.insert(name);
  // A new export lands here until it is added to the list, or is recognised by IsForeign.
  for (const std::string& name : exported)
    if (kExported.count(name) == 0) extra.insert(name);
  EXPECT_THAT(missing, ::testing::IsEmpty());
  EXPECT_THAT(extra, ::testing::IsEmpty());
}

}  // namespace
