// Console over a UART: port selection, raw output with LF translation, and a compact formatter.
#include "console/uartstdio.h"

#include <stdint.h>

#include "drivers/sysctl.h"
#include "drivers/uart.h"

namespace {

constexpr uint32_t kPortCount = 3;
constexpr uint32_t g_ui32UARTBase[kPortCount] = {UART0_BASE, UART1_BASE, UART2_BASE};
constexpr uint32_t g_ui32UARTPeriph[kPortCount] = {SYSCTL_PERIPH_UART0, SYSCTL_PERIPH_UART1,
                                                   SYSCTL_PERIPH_UART2};
constexpr const char* g_pcHex = "0123456789abcdef";
constexpr uint32_t kFrame8N1 = UART_CONFIG_WLEN_8 | UART_CONFIG_STOP_ONE | UART_CONFIG_PAR_NONE;

}  // namespace

// Base address of the console's UART; 0 until a port is configured. Kept under its plain name so
// a debugger (or the simulator's tests) can find it; file-static at global scope, not in the
// unnamed namespace, so a debugger finds its type from any frame by the plain name too.
static uint32_t g_ui32Base __asm__("g_ui32Base") = 0;

namespace {

// Collects the characters of one number field and sends them with one UARTwrite. A field can be
// wider than the buffer (up to 14 fill characters, a sign and 10 digits); the buffer is then sent
// in pieces instead of overrunning.
class FieldBuffer {
 public:
  __attribute__((always_inline)) void put(char c) {
    if (ui32Pos == sizeof(pcBuf)) flush();
    pcBuf[ui32Pos++] = c;
  }
  void flush() {
    UARTwrite(pcBuf, ui32Pos);
    ui32Pos = 0;
  }

 private:
  char pcBuf[16];
  uint32_t ui32Pos = 0;
};

struct Number {
  uint32_t ui32Value;
  uint32_t ui32Base;
  bool bNegative;
};

// Width counting follows the console's net rule: with width W, D digits and a sign S, the
// F = W - D - S fill characters are written only when F is 1 to 14; all arithmetic wraps.
void convert(Number number, uint32_t ui32Count, char cFill) {
  // The highest power of the base not above the value; the product must not overflow.
  const uint32_t ui32Largest = number.ui32Base == 16 ? 0xFFFFFFFFu / 16 : 0xFFFFFFFFu / 10;
  uint32_t ui32Idx = 1;
  while (ui32Idx <= ui32Largest && ui32Idx * number.ui32Base <= number.ui32Value) {
    ui32Idx *= number.ui32Base;
    ui32Count--;
  }

  FieldBuffer field;
  bool sign_pending = number.bNegative;
  if (sign_pending) ui32Count--;
  if (sign_pending && cFill == '0') {
    field.put('-');  // zero fill goes between the sign and the digits
    sign_pending = false;
  }
  if (ui32Count > 1 && ui32Count < 16) {
    for (ui32Count--; ui32Count != 0; ui32Count--) field.put(cFill);
  }
  if (sign_pending) field.put('-');
  // Most significant digit first; each is below the base, since ui32Idx is the highest power.
  for (uint32_t ui32Rest = number.ui32Value; ui32Idx != 0; ui32Idx /= number.ui32Base) {
    const uint32_t ui32Digit = ui32Rest / ui32Idx;
    ui32Rest -= ui32Digit * ui32Idx;
    field.put(g_pcHex[ui32Digit]);
  }
  field.flush();
}

uint32_t length_of(const char* pcStr) {
  uint32_t ui32Idx = 0;
  while (pcStr[ui32Idx] != '\0') ui32Idx++;
  return ui32Idx;
}

void print_string(const char* pcStr, uint32_t ui32Count) {
  const uint32_t ui32Idx = length_of(pcStr);
  UARTwrite(pcStr, ui32Idx);
  for (; ui32Count > ui32Idx; ui32Count--) UARTwrite(" ", 1);
}

}  // namespace

// Line input.
namespace {

constexpr unsigned char kBackspace = 0x08;
constexpr unsigned char kLineFeed = 0x0A;
constexpr unsigned char kCarriageReturn = 0x0D;
constexpr unsigned char kEscape = 0x1B;
constexpr int32_t kReceivedByte = 0xFF;  // the error flags above it are dropped

}  // namespace

// Set once a line has ended at CR: the LF of a CR LF terminal then belongs to that line and is
// discarded, however late it comes. Kept under its plain name, and in scope, like g_ui32Base.
static int8_t bLastWasCR __asm__("bLastWasCR") = 0;

namespace {

unsigned char receive() {
  return static_cast<unsigned char>(UARTCharGet(g_ui32Base) & kReceivedByte);
}

enum class LineByte { kText, kErase, kPairedLineFeed, kEnd };

// What a received byte does to the line, keeping the CR LF pairing up to date.
LineByte take(unsigned char ucChar) {
  if (ucChar == kBackspace) return LineByte::kErase;
  if (ucChar == kLineFeed && bLastWasCR != 0) {
    bLastWasCR = 0;
    return LineByte::kPairedLineFeed;
  }
  if (ucChar == kCarriageReturn) {
    bLastWasCR = 1;
    return LineByte::kEnd;
  }
  if (ucChar == kLineFeed || ucChar == kEscape) return LineByte::kEnd;
  return LineByte::kText;
}

// Reads up to the end of a line and keeps and echoes nothing of it.
void skip_line() {
  while (take(receive()) != LineByte::kEnd) {
  }
}

// The line being typed: characters are echoed as they are stored, and erased from the end. Once
// the room is used up, further characters are neither stored nor shown.
struct LineEditor {
  unsigned char* pcBuf;
  uint32_t ui32Room;  // characters, without the NUL
  uint32_t ui32Count = 0;

  void store(unsigned char ucChar) {
    if (ui32Count >= ui32Room) return;
    pcBuf[ui32Count++] = ucChar;
    UARTCharPut(g_ui32Base, ucChar);
  }
  void erase() {
    if (ui32Count == 0) return;
    UARTwrite("\b \b", 3);
    ui32Count--;
  }
  int finish() {
    pcBuf[ui32Count] = 0;
    UARTwrite("\r\n", 2);
    return static_cast<int>(ui32Count);
  }
};

}  // namespace

extern "C" {

void UARTStdioConfig(uint32_t ui32PortNum, uint32_t ui32Baud, uint32_t ui32SrcClock) {
  if (ui32PortNum >= kPortCount) return;
  if (!SysCtlPeripheralPresent(g_ui32UARTPeriph[ui32PortNum])) return;
  // UARTConfigSetExpClk makes no divisor for 0 baud and leaves the UART as it was, stopped: a
  // port recorded then would make the next print wait for ever on a UART that never runs.
  if (ui32Baud == 0) return;
  const uint32_t ui32Base = g_ui32UARTBase[ui32PortNum];
  SysCtlPeripheralEnable(g_ui32UARTPeriph[ui32PortNum]);
  UARTConfigSetExpClk(ui32Base, ui32SrcClock, ui32Baud, kFrame8N1);
  UARTEnable(ui32Base);
  g_ui32Base = ui32Base;  // only a UART that was set up becomes the console's
}

int UARTwrite(const char* pcBuf, uint32_t ui32Len) {
  const uint32_t ui32Base = g_ui32Base;  // read once: the calls below cannot change it
  if (ui32Base == 0) return 0;
  uint32_t uIdx = 0;
  for (; uIdx < ui32Len; uIdx++) {
    const unsigned char cChar = static_cast<unsigned char>(pcBuf[uIdx]);
    if (cChar == '\n') UARTCharPut(ui32Base, '\r');
    UARTCharPut(ui32Base, cChar);
  }
  return static_cast<int>(uIdx);
}

void UARTvprintf(const char* pcString, va_list vaArgP) {
  if (g_ui32Base == 0) return;  // nothing to send to: leave the format and the arguments alone
  while (*pcString != '\0') {
    uint32_t ui32Idx = 0;
    while (pcString[ui32Idx] != '%' && pcString[ui32Idx] != '\0') ui32Idx++;
    if (ui32Idx != 0) UARTwrite(pcString, ui32Idx);
    pcString += ui32Idx;
    if (*pcString != '%') break;
    pcString++;

    uint32_t ui32Count = 0;
    char cFill = ' ';
    for (;;) {
      const char directive = *pcString++;
      if (directive >= '0' && directive <= '9') {
        if (directive == '0' && ui32Count == 0) cFill = '0';
        ui32Count = ui32Count * 10 + static_cast<uint32_t>(directive - '0');
        continue;
      }
      // Number directives only pick the value and base here; one conversion below serves them all.
      Number number{0, 10, false};
      bool bNumber = true;
      switch (directive) {
        case 'c': {
          const char c = static_cast<char>(va_arg(vaArgP, int));
          UARTwrite(&c, 1);
          bNumber = false;
          break;
        }
        case 'd':
        case 'i': {
          const int32_t value = va_arg(vaArgP, int32_t);
          number.bNegative = value < 0;
          number.ui32Value = number.bNegative ? 0u - static_cast<uint32_t>(value)
                                              : static_cast<uint32_t>(value);
          break;
        }
        case 'u':
          number.ui32Value = va_arg(vaArgP, uint32_t);
          break;
        case 'x':
        case 'X':
          number.ui32Value = va_arg(vaArgP, uint32_t);
          number.ui32Base = 16;
          break;
        case 'p':
          number.ui32Value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(vaArgP, void*)));
          number.ui32Base = 16;
          break;
        case 's':
          print_string(va_arg(vaArgP, const char*), ui32Count);
          bNumber = false;
          break;
        case '%':
          UARTwrite(pcString - 1, 1);
          bNumber = false;
          break;
        default:
          UARTwrite("ERROR", 5);
          if (directive == '\0') return;  // never read past the terminator
          bNumber = false;
          break;
      }
      if (bNumber) convert(number, ui32Count, cFill);
      break;
    }
  }
}

void UARTprintf(const char* pcString, ...) {
  va_list vaArgP;
  va_start(vaArgP, pcString);
  UARTvprintf(pcString, vaArgP);
  va_end(vaArgP);
}

int UARTgets(unsigned char* pcBuf, uint32_t ui32Len) {
  if (g_ui32Base == 0) {
    if (ui32Len != 0) pcBuf[0] = 0;
    return 0;
  }
  if (ui32Len == 0) {  // no room even for the NUL; still take the line so the next call is in step
    skip_line();
    return 0;
  }
  LineEditor editor{pcBuf, ui32Len - 1};
  for (;;) {
    const unsigned char ucChar = receive();
    switch (take(ucChar)) {
      case LineByte::kText:
        editor.store(ucChar);
        break;
      case LineByte::kErase:
        editor.erase();
        break;
      case LineByte::kPairedLineFeed:
        break;
      case LineByte::kEnd:
        return editor.finish();
    }
  }
}

unsigned char UARTgetc(void) {
  if (g_ui32Base == 0) return 0;
  return receive();
}

}  // extern "C"
