"""Checks of the built firmware image: vector table, memory layout, and nothing from a C library.

Reads the ELF with the cross binutils and the flat binary that is written to flash at address 0.
FIRMWARE_DIR names the firmware build directory.
"""
import glob
import os
import re
import shutil
import struct
import subprocess
import unittest

FIRMWARE_DIR = os.environ.get("FIRMWARE_DIR", "build/firmware")
IMAGE = "speed_control"

# Exception and interrupt entries that hold 0: reserved exceptions and unassigned interrupts.
ZERO_INTERRUPTS = [41, 42, 52, 53, *range(64, 68), *range(72, 92), 107, 108, 114, 115]
ZERO_ENTRIES = {7, 8, 9, 10, 13, *(16 + n for n in ZERO_INTERRUPTS)}


def tool(name, *args):
    return subprocess.run([f"arm-none-eabi-{name}", *args], check=True, capture_output=True,
                          text=True).stdout


class Image(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.elf = os.path.join(FIRMWARE_DIR, IMAGE + ".elf")
        with open(os.path.join(FIRMWARE_DIR, IMAGE + ".bin"), "rb") as f:
            cls.flash = f.read()
        with open(os.path.join(FIRMWARE_DIR, IMAGE + ".map")) as f:
            cls.map = f.read()
        cls.symbols = {}
        for line in tool("nm", "--defined-only", cls.elf).splitlines():
            value, _kind, name = line.split()
            cls.symbols[name] = int(value, 16)
        cls.sections = {}
        for line in tool("readelf", "-S", "-W", cls.elf).splitlines():
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", line)
            if m:
                cls.sections[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16))

    def word(self, index):
        return struct.unpack_from("<I", self.flash, 4 * index)[0]

    def test_vector_table_heads_with_stack_and_handlers(self):
        self.assertEqual(self.word(0), 0x20000200)
        self.assertEqual(self.word(1), self.symbols["ResetISR"] | 1)
        self.assertEqual(self.word(2), self.symbols["NmiSR"] | 1)
        self.assertEqual(self.word(3), self.symbols["FaultISR"] | 1)

    def test_vector_table_zero_and_default_entries(self):
        default = self.symbols["IntDefaultHandler"] | 1
        zeros = [i for i in range(4, 155) if self.word(i) == 0]
        defaults = [i for i in range(4, 155) if self.word(i) == default]
        self.assertEqual(set(zeros), ZERO_ENTRIES)
        self.assertEqual(len(zeros), 37)
        self.assertEqual(len(defaults), 114)

    def test_sections_are_laid_out_as_the_chip_needs(self):
        self.assertEqual(self.sections[".intvecs"], (0, 620))
        self.assertEqual(self.symbols["g_pfnVectors"], 0)
        self.assertEqual(self.sections[".text"][0], 0x26C)
        self.assertEqual(self.sections[".stack"], (0x20000000, 0x200))
        self.assertEqual(self.symbols["__stack"], 0x20000000)
        self.assertEqual(self.symbols["__STACK_TOP"], 0x20000200)
        self.assertEqual(self.symbols["__STACK_END"], 0x20000200)
        self.assertEqual(self.symbols["__STACK_SIZE"], 0x200)
        data_start = min(addr for name, (addr, size) in self.sections.items()
                         if name in (".data", ".bss") and size)
        self.assertGreaterEqual(data_start, 0x20000200, "static data above the stack")

    def test_no_heap_and_no_constructors(self):
        for name in self.sections:
            self.assertNotIn("heap", name.lower())
            self.assertNotIn("sysmem", name.lower())
        self.assertNotIn(".init_array", [n for n, (_, size) in self.sections.items() if size])
        self.assertFalse([s for s in self.symbols if s in ("_sbrk", "malloc", "end", "__heap_start")])

    def test_links_without_any_library_code(self):
        # Every linked input is one of the project's own archives or objects.
        loaded = [p for p in re.findall(r"^LOAD (.+)$", self.map, re.M) if p != "linker stubs"]
        self.assertTrue(loaded)
        for path in loaded:
            self.assertRegex(os.path.basename(path), r"^(lib(startup|console|drivers)\.a|.*\.obj)$")
        for symbol in ("memcpy", "memset", "__aeabi_uldivmod", "__aeabi_atexit", "__cxa_guard_acquire",
                       "_start_c", "__libc_init_array", "printf", "vsnprintf"):
            self.assertNotIn(symbol, self.symbols)

    def test_parking_handlers_branch_to_themselves(self):
        for handler in ("NmiSR", "FaultISR", "IntDefaultHandler", "_exit"):
            address = self.symbols[handler]
            self.assertEqual(struct.unpack_from("<H", self.flash, address)[0], 0xE7FE, handler)

    def test_reset_handler_is_a_single_branch_to_the_start_up(self):
        disassembly = tool("objdump", "-d", "--disassemble=ResetISR", self.elf)
        instructions = re.findall(r"^\s+[0-9a-f]+:\s+(?:[0-9a-f]{4} ?)+\s+(\S+)\s+(.*)$",
                                  disassembly, re.M)
        self.assertEqual(len(instructions), 1, disassembly)
        self.assertIn(instructions[0][0], ("b", "b.w", "b.n"))
        self.assertIn("<_start>", instructions[0][1])

    def test_no_instruction_changes_the_exception_masks(self):
        # PRIMASK, FAULTMASK, BASEPRI and CONTROL change only through CPS and MSR: the image has
        # neither, so the start-up (and all else) leaves the reset state of interrupts alone.
        disassembly = tool("objdump", "-d", self.elf)
        instructions = re.findall(r"^\s+[0-9a-f]+:\s+(?:[0-9a-f]{4} ?)+\s+(\S+)\s*(.*)$",
                                  disassembly, re.M)
        self.assertGreater(len(instructions), 500)
        masking = [f"{m} {ops}" for m, ops in instructions if re.match(r"(cps|msr)", m)]
        self.assertEqual(masking, [])


def gdb(elf, *commands):
    """What a batch GDB session prints for `commands` on `elf` (no target: symbols only)."""
    gdb_binary = shutil.which("gdb-multiarch") or shutil.which("arm-none-eabi-gdb")
    if gdb_binary is None:
        raise AssertionError("no GDB for ARM (scripts/setup installs gdb-multiarch)")
    args = [gdb_binary, "-batch", "-nx"]
    for command in commands:
        args += ["-ex", command]
    return subprocess.run(args + [elf], check=True, capture_output=True, text=True).stdout


class DebugInformation(unittest.TestCase):
    """Every image carries full DWARF with macros, outside what is written to flash."""

    def test_every_image_has_unloaded_debug_sections_with_macros(self):
        images = glob.glob(os.path.join(FIRMWARE_DIR, "*.elf"))
        self.assertIn(os.path.join(FIRMWARE_DIR, IMAGE + ".elf"), images)
        for elf in images:
            with self.subTest(image=os.path.basename(elf)):
                flags = {}
                for line in tool("readelf", "-S", "-W", elf).splitlines():
                    m = re.match(r"\s*\[\s*\d+\]\s+(\.debug_\w+)\s+\S+(?:\s+[0-9a-f]+){4}\s+(\w*)\s", line)
                    if m:
                        flags[m.group(1)] = m.group(2)
                for section in (".debug_info", ".debug_line", ".debug_macro", ".debug_frame"):
                    self.assertIn(section, flags)
                loaded = [name for name, f in flags.items() if "A" in f]
                self.assertEqual(loaded, [], "debug sections must not occupy target memory")

    def test_every_image_has_one_main_and_the_application_routines_it_calls(self):
        # The examples and test images link the application's module with its main renamed: the
        # linker must keep only their own main, and the routines at most once.
        routines = ("InitConsole", "enableADC", "readADC", "enablePWM")
        for elf in glob.glob(os.path.join(FIRMWARE_DIR, "*.elf")):
            with self.subTest(image=os.path.basename(elf)):
                names = [line.split()[2] for line in tool("nm", "--defined-only", elf).splitlines()]
                self.assertEqual(names.count("main"), 1)
                self.assertNotIn("single_ended_main", names)
                for routine in routines:
                    self.assertLessEqual(names.count(routine), 1, routine)
        names = tool("nm", "--defined-only", os.path.join(FIRMWARE_DIR, IMAGE + ".elf"))
        for routine in routines:
            self.assertRegex(names, rf" T {routine}\n")

    def test_gdb_shows_lines_types_locals_and_macros(self):
        elf = os.path.join(FIRMWARE_DIR, IMAGE + ".elf")
        out = gdb(elf, "info line readADC", "whatis g_ui32Base", "ptype g_ui32Base",
                  "whatis bLastWasCR", "info scope readADC", "ptype hw::Reg", "list main",
                  "info macro PWM_OUT_2", "list InitConsole", "info macro UART0_BASE")
        self.assertRegex(out, r'Line \d+ of ".*app/single_ended\.cpp" starts at address')
        self.assertIn("type = uint32_t", out)          # whatis: the declared type
        self.assertIn("type = unsigned long", out)     # ptype: what it resolves to
        self.assertIn("type = int8_t", out)
        self.assertRegex(out, r"Symbol speed is [^\n]*(\n [^\n]*)*\n?, length 4")
        self.assertRegex(out, r"struct hw::Reg \{\s+uint32_t address;")
        self.assertIn("#define UART0_BASE 0x4000C000u", out)
        self.assertIn("#define PWM_OUT_2 0x82u", out)
        self.assertNotIn("no debug info", out)


if __name__ == "__main__":
    unittest.main()
