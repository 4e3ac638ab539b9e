/*
 * Turns static register tables into bus-visible blocks that store words and do nothing else. The
 * constructor looks a table up by its kind string and defines one register per row in the
 * inherited collection. From then on a guest access first passes through the logging step and then
 * goes to the base class, which does the actual read or write. The tables are constant and shared
 * by the instances of a kind; what a guest writes lives in each instance's own registers.
 */
#include "models/placeholder.h"

#include "bus/byte_lanes.h"

namespace boardsim {
namespace {

// The register sheet covers these blocks only by their addresses, gates and interrupt lines: the
// tables below are the datasheet's register maps as known, with the reset values known for
// certain; every other register resets to 0. The PrimeCell identification words (0xFD0-0xFFC)
// are listed for the blocks that have them.

constexpr PlaceholderRegister kSsi[] = {
    {0x000, "CR0", 0},        {0x004, "CR1", 0},        {0x008, "DR", 0},         {0x00C, "SR", 0x3},  // TFE, TNF
    {0x010, "CPSR", 0},       {0x014, "IM", 0},         {0x018, "RIS", 0x8},      {0x01C, "MIS", 0},   // TXRIS
    {0x020, "ICR", 0},        {0x024, "DMACTL", 0},     {0xFC8, "CC", 0},         {0xFD0, "PeriphID4", 0},
    {0xFD4, "PeriphID5", 0},  {0xFD8, "PeriphID6", 0},  {0xFDC, "PeriphID7", 0},  {0xFE0, "PeriphID0", 0x22},
    {0xFE4, "PeriphID1", 0},  {0xFE8, "PeriphID2", 0x18}, {0xFEC, "PeriphID3", 0x01}, {0xFF0, "PCellID0", 0x0D},
    {0xFF4, "PCellID1", 0xF0}, {0xFF8, "PCellID2", 0x05}, {0xFFC, "PCellID3", 0xB1},
};

// The master half starts at 0x000 and the slave half at 0x800. MCS has no separate command and
// status sides here: once a guest writes a command, a read returns that command and no longer the
// reset value.
constexpr PlaceholderRegister kI2c[] = {
    {0x000, "MSA", 0},      {0x004, "MCS", 0x20},  {0x008, "MDR", 0},       {0x00C, "MTPR", 0x1},  // MCS: IDLE
    {0x010, "MIMR", 0},     {0x014, "MRIS", 0},    {0x018, "MMIS", 0},      {0x01C, "MICR", 0},
    {0x020, "MCR", 0},      {0x024, "MCLKOCNT", 0}, {0x02C, "MBMON", 0x3},  {0x038, "MCR2", 0},   // both lines high
    {0x800, "SOAR", 0},     {0x804, "SCSR", 0},    {0x808, "SDR", 0},       {0x80C, "SIMR", 0},
    {0x810, "SRIS", 0},     {0x814, "SMIS", 0},    {0x818, "SICR", 0},      {0x81C, "SOAR2", 0},
    {0x820, "SACKCTL", 0},  {0xFC0, "PP", 0x1},    {0xFC4, "PC", 0x1},
};

// POS, COUNT and SPEED do not move, so a program sees a shaft at rest until it writes other values
// itself.
constexpr PlaceholderRegister kQei[] = {
    {0x000, "CTL", 0},   {0x004, "STAT", 0},  {0x008, "POS", 0},   {0x00C, "MAXPOS", 0},
    {0x010, "LOAD", 0},  {0x014, "TIME", 0},  {0x018, "COUNT", 0}, {0x01C, "SPEED", 0},
    {0x020, "INTEN", 0}, {0x024, "RIS", 0},   {0x028, "ISC", 0},
};

// The two message interfaces have the same layout 0x60 apart: IF1CRQ at 0x020 matches IF2CRQ at
// 0x080, and IF1DB2 at 0x048 matches IF2DB2 at 0x0A8. Keep the reset values of both halves equal
// when changing one.
constexpr PlaceholderRegister kCan[] = {
    {0x000, "CTL", 0x1},       {0x004, "STS", 0},      {0x008, "ERR", 0},       {0x00C, "BIT", 0x2301},  // INIT
    {0x010, "INT", 0},         {0x014, "TST", 0},      {0x018, "BRPE", 0},      {0x020, "IF1CRQ", 0x1},
    {0x024, "IF1CMSK", 0},     {0x028, "IF1MSK1", 0xFFFF}, {0x02C, "IF1MSK2", 0xFFFF}, {0x030, "IF1ARB1", 0},
    {0x034, "IF1ARB2", 0},     {0x038, "IF1MCTL", 0},  {0x03C, "IF1DA1", 0},    {0x040, "IF1DA2", 0},
    {0x044, "IF1DB1", 0},      {0x048, "IF1DB2", 0},   {0x080, "IF2CRQ", 0x1},  {0x084, "IF2CMSK", 0},
    {0x088, "IF2MSK1", 0xFFFF}, {0x08C, "IF2MSK2", 0xFFFF}, {0x090, "IF2ARB1", 0}, {0x094, "IF2ARB2", 0},
    {0x098, "IF2MCTL", 0},     {0x09C, "IF2DA1", 0},   {0x0A0, "IF2DA2", 0},    {0x0A4, "IF2DB1", 0},
    {0x0A8, "IF2DB2", 0},      {0x100, "TXRQ1", 0},    {0x104, "TXRQ2", 0},     {0x120, "NWDA1", 0},
    {0x124, "NWDA2", 0},       {0x140, "MSG1INT", 0},  {0x144, "MSG2INT", 0},   {0x160, "MSG1VAL", 0},
    {0x164, "MSG2VAL", 0},
};

// USB: byte and halfword registers share words; each word is named after its first register.
constexpr PlaceholderRegister kUsb[] = {
    {0x000, "FADDR", 0x0000'2000},  // with POWER (byte 1, reset 0x20) and TXIS
    {0x004, "RXIS", 0xFFFF'0000},   // with TXIE (all endpoints enabled)
    {0x008, "RXIE", 0x0600'FFFE},   // with IS and IE (reset 0x06)
    {0x00C, "FRAME", 0},            {0x060, "DEVCTL", 0x80},       {0x064, "TXFIFOADD", 0},
    {0x400, "EPC", 0},              {0x404, "EPCRIS", 0},          {0x408, "EPCIM", 0},
    {0x40C, "EPCISC", 0},           {0x410, "DRRIS", 0},           {0x414, "DRIM", 0},
    {0x418, "DRISC", 0},            {0x41C, "GPCS", 0},            {0x430, "VDC", 0},
    {0x434, "VDCRIS", 0},           {0x438, "VDCIM", 0},           {0x43C, "VDCISC", 0},
    {0x444, "IDVRIS", 0},           {0x448, "IDVIM", 0},           {0x44C, "IDVISC", 0},
    {0x450, "DMASEL", 0},           {0xFC0, "PP", 0},
};

// Set and clear registers are independent words here: writing ENACLR leaves ENASET as it was. In
// the same way ALTBASE keeps its 0x200 when CTLBASE is written, since no row is computed from
// another.
constexpr PlaceholderRegister kDma[] = {
    {0x000, "STAT", 0x001F'0000},  // DMACHANS: 32 channels
    {0x004, "CFG", 0},       {0x008, "CTLBASE", 0},   {0x00C, "ALTBASE", 0x200},
    {0x010, "WAITSTAT", 0},  {0x014, "SWREQ", 0},     {0x018, "USEBURSTSET", 0}, {0x01C, "USEBURSTCLR", 0},
    {0x020, "REQMASKSET", 0}, {0x024, "REQMASKCLR", 0}, {0x028, "ENASET", 0},    {0x02C, "ENACLR", 0},
    {0x030, "ALTSET", 0},    {0x034, "ALTCLR", 0},    {0x038, "PRIOSET", 0},     {0x03C, "PRIOCLR", 0},
    {0x04C, "ERRCLR", 0},    {0x500, "CHASGN", 0},    {0x504, "CHIS", 0},        {0x510, "CHMAP0", 0},
    {0x514, "CHMAP1", 0},    {0x518, "CHMAP2", 0},    {0x51C, "CHMAP3", 0},      {0xFD0, "PeriphID4", 0x04},
    {0xFE0, "PeriphID0", 0x30}, {0xFE4, "PeriphID1", 0xB2}, {0xFE8, "PeriphID2", 0x0B}, {0xFEC, "PeriphID3", 0},
    {0xFF0, "PCellID0", 0x0D}, {0xFF4, "PCellID1", 0xF0}, {0xFF8, "PCellID2", 0x05}, {0xFFC, "PCellID3", 0xB1},
};

// EESIZE packs two counts: the upper half 0x0020 is 32 blocks, the lower half 0x0200 is 512 words,
// and 512 words of 4 bytes make the 2 KiB. An access to EERDWRINC does not step EEOFFSET.
constexpr PlaceholderRegister kEeprom[] = {
    {0x000, "EESIZE", 0x0020'0200},  // 32 blocks of 16 words: 2 KiB
    {0x004, "EEBLOCK", 0},  {0x008, "EEOFFSET", 0}, {0x010, "EERDWR", 0},   {0x014, "EERDWRINC", 0},
    {0x018, "EEDONE", 0},   {0x01C, "EESUPP", 0},   {0x020, "EEUNLOCK", 0}, {0x030, "EEPROT", 0},
    {0x034, "EEPASS0", 0},  {0x038, "EEPASS1", 0},  {0x03C, "EEPASS2", 0},  {0x040, "EEINT", 0},
    {0x050, "EEHIDE", 0},   {0x080, "EEDBGME", 0},  {0xFC0, "PP", 0},
};

// Bit 31 of CTL is set from reset so that a program waiting for WRC before its first write gets
// through. The data words sit at 0x030 + 4n, which puts DATA15 at 0x06C. RTCC does not count.
constexpr PlaceholderRegister kHib[] = {
    {0x000, "RTCC", 0},  {0x004, "RTCM0", 0}, {0x00C, "RTCLD", 0}, {0x010, "CTL", 0x8000'0000},  // WRC: ready
    {0x014, "IM", 0},    {0x018, "RIS", 0},   {0x01C, "MIS", 0},   {0x020, "IC", 0},
    {0x024, "RTCT", 0x7FFF}, {0x028, "RTCSS", 0},
    {0x030, "DATA0", 0},  {0x034, "DATA1", 0},  {0x038, "DATA2", 0},  {0x03C, "DATA3", 0},
    {0x040, "DATA4", 0},  {0x044, "DATA5", 0},  {0x048, "DATA6", 0},  {0x04C, "DATA7", 0},
    {0x050, "DATA8", 0},  {0x054, "DATA9", 0},  {0x058, "DATA10", 0}, {0x05C, "DATA11", 0},
    {0x060, "DATA12", 0}, {0x064, "DATA13", 0}, {0x068, "DATA14", 0}, {0x06C, "DATA15", 0},
};

// The status and control pair of a comparator repeats every 0x20 bytes: ACSTAT0 and ACCTL0 at
// 0x020 and 0x024, ACSTAT1 and ACCTL1 at 0x040 and 0x044.
constexpr PlaceholderRegister kComp[] = {
    {0x000, "ACMIS", 0},   {0x004, "ACRIS", 0},  {0x008, "ACINTEN", 0}, {0x010, "ACREFCTL", 0},
    {0x020, "ACSTAT0", 0}, {0x024, "ACCTL0", 0}, {0x040, "ACSTAT1", 0}, {0x044, "ACCTL1", 0},
    {0xFC0, "PP", 0},
};

// The sizes are stored as a count minus one: FSIZE 0x7F is 128 units of 2 KiB, SSIZE 0x7F is 128
// units of 256 bytes. A command written to FMC or FMC2 is just stored; no flash is erased or
// programmed.
constexpr PlaceholderRegister kFlash[] = {
    {0x000, "FMA", 0},   {0x004, "FMD", 0},    {0x008, "FMC", 0},    {0x00C, "FCRIS", 0},
    {0x010, "FCIM", 0},  {0x014, "FCMISC", 0}, {0x020, "FMC2", 0},   {0x030, "FWBVAL", 0},
    {0xFC0, "FSIZE", 0x7F},   // 256 KiB
    {0xFC4, "SSIZE", 0x7F},   // 32 KiB
    {0xFCC, "ROMSWMAP", 0},
};

// Ties a kind string to its table. The span does not own the rows; it stays valid because the
// tables have static storage.
struct Kind {
  std::string_view name;
  std::span<const PlaceholderRegister> registers;
};
// A new block needs both a table above and an entry here, since the lookup sees nothing else.
constexpr Kind kKinds[] = {
    {"SSI", kSsi}, {"I2C", kI2c}, {"QEI", kQei},       {"CAN", kCan}, {"USB", kUsb},
    {"DMA", kDma}, {"EEPROM", kEeprom}, {"HIB", kHib}, {"COMP", kComp}, {"FLASH", kFlash},
};

}  // namespace

// The match is exact and case-sensitive: "SSI" finds a table, while an instance name such as
// "SSI0" does not.
std::span<const PlaceholderRegister> placeholder_registers(std::string_view kind) {
  for (const Kind& k : kKinds)
    if (k.name == kind) return k.registers;
  // An unknown kind is not reported here. A model built from it has no registers, so its whole
  // range behaves as reserved offsets.
  return {};
}

// The kind is used only during construction and is not kept; afterwards the register collection
// alone describes the block.
PlaceholderModel::PlaceholderModel(std::string name, std::string_view kind, SimLog& log)
    : RegisterModel(name, log) {
  // One 32-bit read-write field covers the whole register, status and identification words
  // included, so a guest write can replace any bit of them. The field takes the register's own
  // name because the tables do not describe single bits.
  for (const PlaceholderRegister& r : placeholder_registers(kind))
    regs_.define(r.offset, r.name, r.reset).field(r.name, 31, 0, Access::ReadWrite);
}

void PlaceholderModel::note_access(std::uint32_t offset) {
  // Registers are keyed by word offset, so the low two bits are dropped first: a byte access at
  // 0x001 of the USB block is looked up at 0x000 and reported as FADDR. A null result means a
  // reserved offset, which gets no note here and is left to the base class.
  const Register* reg = regs_.find(offset & ~3u);
  if (reg) regs_.unimplemented_once(reg->name() + " not modelled: a plain register (stores what is written, does nothing)");
}

bool PlaceholderModel::read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) {
  // The note comes before the base class handles the access, so it is made even if the access then
  // fails.
  note_access(offset);
  return RegisterModel::read(offset, size, now, value);
}

bool PlaceholderModel::write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) {
  // A write counts as a first access just as a read does; both build the same message for a
  // register, whichever comes first.
  note_access(offset);
  return RegisterModel::write(offset, size, value, now);
}

}  // namespace boardsim
