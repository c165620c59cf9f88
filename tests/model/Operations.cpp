#include "Operations.h"

#include <array>
#include <sstream>

namespace kelvane_model {

namespace {

struct Weight {
  OpKind kind;
  int weight;
  const char* name;
};

// Declaring, identifiers and queries dominate, as in a host; the rarer
// operations (sessions, drops) still come every few dozen steps.
constexpr Weight kWeights[] = {
    {OpKind::NewComponent, 8, "NewComponent"},   {OpKind::DropComponent, 5, "DropComponent"},
    {OpKind::MakeDead, 2, "MakeDead"},           {OpKind::NewHost, 4, "NewHost"},
    {OpKind::DropHost, 3, "DropHost"},           {OpKind::HostState, 10, "HostState"},
    {OpKind::NewId, 6, "NewId"},                 {OpKind::CopyId, 8, "CopyId"},
    {OpKind::AssignId, 10, "AssignId"},          {OpKind::DestroyId, 10, "DestroyId"},
    {OpKind::IdFromComponent, 12, "IdFromComponent"},
    {OpKind::CompareIds, 4, "CompareIds"},       {OpKind::GetComponent, 12, "GetComponent"},
    {OpKind::QueryId, 16, "QueryId"},            {OpKind::Give, 8, "Give"},
    {OpKind::GlueInit, 14, "GlueInit"},          {OpKind::GlueKill, 5, "GlueKill"},
    {OpKind::GlueDestroy, 5, "GlueDestroy"},     {OpKind::GlueRead, 3, "GlueRead"},
    {OpKind::GlueToId, 5, "GlueToId"},           {OpKind::GlueSearch, 6, "GlueSearch"},
    {OpKind::Access, 6, "Access"},               {OpKind::ReleaseTable, 4, "ReleaseTable"},
    {OpKind::Declare, 24, "Declare"},            {OpKind::Remove, 12, "Remove"},
    {OpKind::AgentRemove, 5, "AgentRemove"},     {OpKind::AgentRelease, 5, "AgentRelease"},
    {OpKind::AgentQuery, 1, "AgentQuery"},       {OpKind::OpenSession, 5, "OpenSession"},
    {OpKind::EndSession, 4, "EndSession"},       {OpKind::DeclareBatch, 1, "DeclareBatch"},
    {OpKind::AskHolder, 3, "AskHolder"},         {OpKind::Reenter, 4, "Reenter"},
    {OpKind::ReenterLookup, 4, "ReenterLookup"},
};
static_assert(sizeof kWeights / sizeof kWeights[0] == static_cast<std::size_t>(OpKind::kCount),
              "every kind has a weight");

// The first byte of an operation, spread over the kinds by weight.
const std::array<OpKind, 256>& KindTable() {
  static const std::array<OpKind, 256> table = [] {
    int total = 0;
    for (const Weight& w : kWeights) total += w.weight;
    std::array<OpKind, 256> t{};
    int index = 0;
    int reached = 0;
    for (const Weight& w : kWeights) {
      reached += w.weight;
      const int end = reached * 256 / total;
      while (index < end) t[index++] = w.kind;
    }
    while (index < 256) t[index++] = kWeights[0].kind;
    return t;
  }();
  return table;
}

}  // namespace

Op DecodeOp(const std::uint8_t* bytes) {
  return Op{KindTable()[bytes[0]], bytes[1], bytes[2], bytes[3], bytes[4]};
}

std::vector<Op> GenerateOps(std::uint64_t seed, std::size_t length) {
  std::mt19937_64 random(seed);
  std::vector<Op> ops;
  ops.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint64_t r = random();
    std::uint8_t bytes[kOpBytes];
    for (std::size_t k = 0; k < kOpBytes; ++k) bytes[k] = static_cast<std::uint8_t>(r >> (8 * k));
    ops.push_back(DecodeOp(bytes));
  }
  return ops;
}

std::vector<Op> DecodeOps(const std::uint8_t* data, std::size_t size) {
  std::vector<Op> ops;
  ops.reserve(size / kOpBytes);
  for (std::size_t at = 0; at + kOpBytes <= size; at += kOpBytes) ops.push_back(DecodeOp(data + at));
  return ops;
}

std::string Describe(const Op& op) {
  std::ostringstream out;
  out << kWeights[static_cast<int>(op.kind)].name << '(' << int{op.a} << ',' << int{op.b} << ','
      << int{op.c} << ',' << int{op.d} << ')';
  return out.str();
}

}  // namespace kelvane_model
