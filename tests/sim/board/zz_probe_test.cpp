/*
 * Drives a simulated board through register sequences and prints what comes back, for a person to
 * read; no value is checked. One test holds the sequences, each run on a BoardHarness of its own,
 * so no register state carries over from one block to the next. A sequence is a list of small
 * steps that run() plays in order, printing read results and write faults as they occur. The
 * harness's guest and missing logs are printed once the sequence has ended, so their lines are not
 * interleaved with the reads.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include "support/board_harness.h"
namespace boardsim::testing {
namespace {
// One microsecond in picoseconds: a wait of 2000 steps the board by 2'000'000'000 ps, which is 2
// ms.
constexpr Picos kUs = 1'000'000;
// For op 2, v is the mask of bits to keep, so clearing bit 0 is written as ~1u. Op 3 ignores v and
// op 4 ignores a.
struct W { std::uint32_t a; std::uint32_t v; int op; };  // op 0 write, 1 or-write, 2 and-write, 3 read, 4 wait us
void run(BoardHarness& h, std::initializer_list<W> seq) {
  for (const W& w : seq) {
    // Handled before the read below, since a wait carries a = 0 and must not touch the bus.
    if (w.op == 4) { h.step(w.v * kUs); continue; }
    // Each step but a wait reads its address first, plain writes included, so a register whose
    // read has side effects sees that extra read.
    auto cur = h.read(w.a);
    if (w.op == 3) { printf("  read %08x = %08x\n", w.a, cur.value_or(0xBADBAD)); continue; }
    // A failed read counts as 0 here: an or-write then writes v alone and an and-write writes 0.
    std::uint32_t v = w.op == 0 ? w.v : w.op == 1 ? (cur.value_or(0) | w.v) : (cur.value_or(0) & w.v);
    // A fault does not end the sequence; the steps after it still run.
    if (!h.write(w.a, v)) printf("  FAULT write %08x\n", w.a);
  }
  for (auto& l : h.log.guest) printf("  guest: %s\n", l.c_str());
  for (auto& l : h.log.missing) printf("  missing: %s\n", l.c_str());
}
// A step {0, 1, 4} after a clock-gate write lets 1 us pass before the block is used. A gate opens
// three system clocks after its write, which at 16 MHz is 187.5 ns.
TEST(Probe, CourseInits) {
  { printf("portF\n"); BoardHarness h; run(h, {{0x400FE608, 0x20, 1}, {0, 1, 4}, {0x40025520, 0x4C4F434B, 0}, {0x40025524, 0x1F, 0},
    {0x40025528, 0, 0}, {0x4002552C, 0, 0}, {0x40025400, 0x0E, 0}, {0x40025420, 0, 0}, {0x40025510, 0x11, 0}, {0x4002551C, 0x1F, 0},
    {0x400253FC, 0x02, 0}, {0x40025044, 0, 3}}); }
  { printf("portE/B with CR\n"); BoardHarness h; run(h, {{0x400FE608, 0x12, 1}, {0, 1, 4}, {0x40024520, 0x4C4F434B, 0}, {0x40024524, 0x3F, 0},
    {0x40024528, 0x08, 1}, {0x4002452C, 0, 0}, {0x40005520, 0x4C4F434B, 0}, {0x40005524, 0xFF, 0}, {0x40005528, 0x00, 0}, {0x4000552C, 0, 0},
    {0x40005400, 0xFF, 0}, {0x4000551C, 0xFF, 0}}); }
  { printf("timer0 32-bit periodic\n"); BoardHarness h; run(h, {{0x400FE604, 1, 1}, {0, 1, 4}, {0x4003000C, 0, 0}, {0x40030000, 0, 0},
    {0x40030004, 2, 0}, {0x40030028, 15999, 0}, {0x40030038, 0, 0}, {0x40030024, 1, 0}, {0x40030018, 1, 0}, {0x4003000C, 1, 0},
    {0, 2000, 4}, {0x4003001C, 0, 3}, {0x40030048, 0, 3}}); }
  { printf("timer1 16-bit split A one-shot prescaled, B periodic\n"); BoardHarness h; run(h, {{0x400FE604, 2, 1}, {0, 1, 4}, {0x4003100C, 0, 0}, {0x40031000, 4, 0},
    {0x40031004, 1, 0}, {0x40031008, 2, 0}, {0x40031028, 0xFFFF, 0}, {0x4003102C, 1000, 0}, {0x40031038, 0xFF, 0}, {0x4003103C, 0, 0},
    {0x40031024, 0xFFF, 0}, {0x4003100C, 0x101, 0}, {0, 2000, 4}, {0x4003101C, 0, 3}}); }
  { printf("uart0 + uart1\n"); BoardHarness h; run(h, {{0x400FE618, 3, 1}, {0x400FE608, 3, 1}, {0, 1, 4}, {0x4000C030, ~1u, 2}, {0x4000C024, 8, 0},
    {0x4000C028, 44, 0}, {0x4000C02C, 0x70, 0}, {0x4000CFC8, 0, 0}, {0x4000C030, 0x301, 1}, {0x40004420, 3, 1}, {0x4000452C, 0x11, 1}, {0x4000451C, 3, 1},
    {0x40004528, ~3u, 2},
    {0x4000D030, ~1u, 2}, {0x4000D024, 8, 0}, {0x4000D028, 44, 0}, {0x4000D02C, 0x70, 0}, {0x4000D034, 0x12, 0}, {0x4000D038, 0x50, 0}, {0x4000D030, 0x301, 1},
    {0x4000D000, 'x', 0}, {0, 200, 4}, {0x4000D03C, 0, 3}}); }
  { printf("adc0 ss3\n"); BoardHarness h; run(h, {{0x400FE638, 1, 1}, {0x400FE608, 0x10, 1}, {0, 1, 4}, {0x40024420, 0x08, 1}, {0x4002451C, ~0x08u, 2},
    {0x40024528, 0x08, 1}, {0x40038FC4, 1, 0}, {0x40038020, 0x0123, 0}, {0x40038000, ~8u, 2}, {0x40038014, ~0xF000u, 2}, {0x400380A0, 0, 0},
    {0x400380A4, 6, 0}, {0x40038008, ~8u, 2}, {0x40038000, 8, 1}, {0x40038028, 8, 0}, {0, 10, 4}, {0x40038004, 0, 3}, {0x400380A8, 0, 3}, {0x4003800C, 8, 0}}); }
  { printf("pll 80MHz rcc2\n"); BoardHarness h; run(h, {{0x400FE070, 0x80000000, 1}, {0x400FE070, 0x800, 1}, {0x400FE060, (0x078E3AD1 & ~0x7C0u) + 0x540, 0},
    {0x400FE070, ~0x70u, 2}, {0x400FE070, ~0x2000u, 2}, {0x400FE070, 0x40000000, 1}, {0x400FE070, (0xC0000000u|0x800|0x40000000) , 3},
    {0, 1000, 4}, {0x400FE050, 0, 3}, {0x400FE070, ~0x800u, 2}, {0x400FE070, 0, 3}}); }
  { printf("wdt0\n"); BoardHarness h; run(h, {{0x400FE600, 1, 1}, {0, 1, 4}, {0x40000C00, 0x1ACCE551, 0}, {0x40000000, 16000, 0}, {0x40000008, 3, 0}, {0x40000C00, 0, 0},
    {0, 500, 4}, {0x40000010, 0, 3}}); }
  { printf("wdt1\n"); BoardHarness h; run(h, {{0x400FE600, 2, 1}, {0, 1, 4}, {0x40001C00, 0x1ACCE551, 0}, {0x40001000, 16000, 0}, {0x40001008, 0, 3}, {0x40001008, 3, 0},
    {0, 500, 4}, {0x40001010, 0, 3}}); }
  { printf("ssi0 placeholder\n"); BoardHarness h; run(h, {{0x4000800C, 0, 3}, {0x400FE61C, 1, 1}, {0, 1, 4}, {0x40008004, 0, 0}, {0x40008000, 7, 0}, {0x40008010, 2, 0},
    {0x40008004, 2, 0}, {0x40008008, 0x55, 0}, {0x4000800C, 0, 3}, {0x4000800C, 0, 3}}); }
  { printf("i2c1 placeholder\n"); BoardHarness h; run(h, {{0x400FE620, 2, 1}, {0, 1, 4}, {0x40021020, 0x10, 0}, {0x4002100C, 7, 0}, {0x40021000, 0x3C<<1, 0}, {0x40021008, 1, 0}, {0x40021004, 3, 0}, {0x40021004, 0, 3}}); }
  { printf("systick\n"); BoardHarness h; run(h, {{0xE000E010, 0, 0}, {0xE000E014, 15999, 0}, {0xE000E018, 0, 0}, {0xE000E010, 5, 0}, {0, 2, 4}, {0xE000E010, 0, 3}}); }
  { printf("hib + eeprom + flash\n"); BoardHarness h; run(h, {{0x400FC010, 0, 3}, {0x400FE658, 1, 1}, {0, 1, 4}, {0x400AF018, 0, 3}, {0x400FDFC0, 0, 3}, {0x400FD000, 0, 3}}); }
}
}  // namespace
}  // namespace boardsim::testing
