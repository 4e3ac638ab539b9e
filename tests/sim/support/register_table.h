// The register test every model on a register collection has: each register of the register
// sheet's table for its block (support/register_sheet.h) is declared at its offset with its name
// and reset value, and a word read at reset returns that value.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string_view>

#include "bus/peripheral.h"
#include "bus/register_collection.h"
#include "support/register_sheet.h"

namespace boardsim::testing {

// `except`: registers checked elsewhere (say why where the call is).
inline void expect_registers_as_in_sheet(Peripheral& model, const RegisterCollection& regs,
                                         std::span<const sheet::Register> table,
                                         std::initializer_list<std::string_view> except = {}) {
  for (const sheet::Register& row : table) {
    if (std::find(except.begin(), except.end(), row.name) != except.end()) continue;
    const Register* reg = regs.find(row.offset);
    ASSERT_NE(reg, nullptr) << row.name << " is not declared";
    EXPECT_EQ(reg->name(), row.name);
    if (!row.has_reset) continue;
    EXPECT_EQ(reg->reset_value(), row.reset) << row.name;
    std::uint32_t value = 0xDEAD'BEEF;
    ASSERT_TRUE(model.read(row.offset, 4, 0, value)) << row.name;
    EXPECT_EQ(value, row.reset) << row.name << " as read at reset";
  }
}

}  // namespace boardsim::testing
