// The one call x state x format table of the handle contract. Each handle's
// test file adds its rows with VORLA_HANDLE_CONTRACT;
// tests/handle_contract_test.cpp runs every row as one parameterised case
// named handle[/format]/state/call. A handle serving several formats (the
// generic demuxer and muxer) fills `format`; rows of a one-format handle
// leave it empty.
//
//   VORLA_HANDLE_CONTRACT(ogg_demuxer) {
//       return {
//           {"ogg_demuxer", "fresh", "poll_null_has", [] { ...; return status; }, 1},
//       };
//   }
//
// `run` builds the handle in its state, makes the one call, checks what it
// must (out-pointers untouched on failure...) with gtest assertions, closes
// the handle and returns the call's status.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorla::test {

struct ContractRow {
    std::string handle;  // e.g. "ogg_demuxer"
    std::string state;   // e.g. "fresh", "poisoned", "after_begin"
    std::string call;    // e.g. "push_bytes_null_nonzero"
    std::function<uint32_t()> run;
    uint32_t expected = 0;
    std::string format = {};  // e.g. "mp4", "webm"; empty for a one-format handle
};

using ContractRowSource = std::vector<ContractRow> (*)();

// Adds a source of rows; called from static registration in test files.
bool register_contract_rows(ContractRowSource source);
// Every registered row, in registration order within each source.
std::vector<ContractRow> all_contract_rows();

}  // namespace vorla::test

#define VORLA_HANDLE_CONTRACT(name)                                                      \
    static std::vector<::vorla::test::ContractRow> vorla_contract_rows_##name();        \
    [[maybe_unused]] static const bool vorla_contract_registered_##name =               \
        ::vorla::test::register_contract_rows(&vorla_contract_rows_##name);             \
    static std::vector<::vorla::test::ContractRow> vorla_contract_rows_##name()
