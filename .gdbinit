# The debugging session of `make debug` (the board, through OpenOCD) and `make debug-sim` (the
# board simulator, boardsim --gdb): the same commands for both. The make targets connect GDB
# first and then read this file; GDB's own auto-loading of it stays off.
set pagination off
set confirm off
set print pretty on
# Flash the image, start it from reset and stop at main.
load
monitor reset halt
break main
continue
