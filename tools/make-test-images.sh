#!/bin/sh
# Makes the image files of the boot and loader tests in tests/data: small
# MIPS executables built with GNU binutils for mipsel (Debian package
# binutils-mipsel-linux-gnu), and one file that is not ELF. The images are
# committed, so that the tests need no cross tools; run this again only to
# change them.
#
#   boot_os.elf             entry 0x80000400, code there, both platform
#                           symbols, data with .bss behind it
#   boot_noplatform.elf     as boot_os.elf without the platform symbols
#   boot_local_platform.elf the platform symbols only as local symbols
#   boot_stripped.elf       boot_os.elf without symbol table
#   boot_lowentry.elf       loads as boot_os.elf, enters at 0x00400000
#   boot_outside.elf        a segment at 0x81000000, beyond 16 MB of RAM
#   boot_prom.elf           text at 0xBFC00000, writable data at 0x80000100
#   boot_rambased.elf       text 0x3000 bytes at 0x80000000, read-only data
#                           0x100 bytes at 0x80003000, data at 0x80010000,
#                           the GT-64115 platform symbol
#   boot_tail.elf           code and the GT-64115 platform symbol, then a
#                           writable segment of 2 bytes
#   boot_be.elf             big-endian
#   boot_elf64.elf          64-bit
#   boot_notelf.bin         text
set -eu

out=${1:-$(dirname "$0")/../tests/data}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

AS=mipsel-linux-gnu-as
LD=mipsel-linux-gnu-ld
STRIP=mipsel-linux-gnu-strip

# link NAME LDSCRIPT OBJECT [LD OPTIONS...]
link() {
  name=$1 script=$2 object=$3
  shift 3
  # Small alignment keeps the files small and the headers out of the
  # segments.
  $LD -static -nostdlib --build-id=none -z max-page-size=0x10 -z common-page-size=0x10 \
    -z noseparate-code -T "$work/$script" "$@" -o "$out/$name" "$work/$object"
}

cat >"$work/os.s" <<'EOF'
        .set    noreorder
        .text
        .globl  _start
        .type   _start, @function
_start: lui     $sp, 0x8010
        jal     InitGTDeviceParameters
        nop
        jal     InitTXDeviceParameters
        nop
1:      b       1b
        nop
        .globl  InitGTDeviceParameters
        .type   InitGTDeviceParameters, @function
InitGTDeviceParameters:
        jr      $ra
        addiu   $v0, $zero, 1
        .globl  InitTXDeviceParameters
        .type   InitTXDeviceParameters, @function
InitTXDeviceParameters:
        jr      $ra
        addiu   $v0, $zero, 2
        .data
        .globl  boot_data
boot_data:
        .word   0x11223344, 0x55667788, 0x99aabbcc, 0xddeeff00
        .bss
        .globl  boot_bss
boot_bss:
        .space  64
EOF

cat >"$work/noplatform.s" <<'EOF'
        .set    noreorder
        .text
        .globl  _start
        .type   _start, @function
_start: lui     $sp, 0x8010
1:      b       1b
        nop
        .data
        .globl  boot_data
boot_data:
        .word   0x11223344, 0x55667788
EOF

cat >"$work/local_platform.s" <<'EOF'
        .set    noreorder
        .text
        .globl  _start
        .type   _start, @function
_start: lui     $sp, 0x8010
        jal     InitTXDeviceParameters
        nop
1:      b       1b
        nop
        .type   InitGTDeviceParameters, @function
InitGTDeviceParameters:
        jr      $ra
        nop
        .type   InitTXDeviceParameters, @function
InitTXDeviceParameters:
        jr      $ra
        nop
        .data
        .word   0x11223344
EOF

cat >"$work/tail.s" <<'EOF'
        .set    noreorder
        .text
        .globl  _start
        .type   _start, @function
_start:
        .globl  InitGTDeviceParameters
        .type   InitGTDeviceParameters, @function
InitGTDeviceParameters:
1:      b       1b
        nop
EOF

# layout SCRIPT TEXT DATA [CONTENTS]: .text at TEXT, .data (CONTENTS, its
# input sections by default) and .bss at DATA, in a segment each.
layout() {
  cat >"$work/$1" <<EOF
ENTRY(_start)
PHDRS { text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); }
SECTIONS
{
  . = $2;
  .text : { *(.text) } :text
  . = $3;
  .data : { ${4:-*(.data)} } :data
  .bss : { *(.bss) } :data
  /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.gnu.attributes) *(.data) }
}
EOF
}

layout ram.ld 0x80000400 0x80001000
layout outside.ld 0x80000400 0x81000000
layout prom.ld 0xBFC00000 0x80000100
# The assembler pads its sections to 16 bytes: the linker writes the two.
layout tail.ld 0x80000400 0x80001000 'BYTE(0x12) BYTE(0x34)'

cat >"$work/rambased.s" <<'EOF'
        .set    noreorder
        .text
        .globl  _start
        .type   _start, @function
_start: lui     $sp, 0x8010
1:      b       1b
        nop
        .globl  InitGTDeviceParameters
        .type   InitGTDeviceParameters, @function
InitGTDeviceParameters:
        jr      $ra
        nop
        .fill   (0x3000 - 20) / 4, 4, 0x24420001
        .section .rodata
        .fill   0x100 / 4, 4, 0xa5a5a5a5
        .data
        .word   0x11223344, 0x55667788
EOF

cat >"$work/rambased.ld" <<'EOF'
ENTRY(_start)
PHDRS { text PT_LOAD FLAGS(5); rodata PT_LOAD FLAGS(4); data PT_LOAD FLAGS(6); }
SECTIONS
{
  . = 0x80000000;
  .text : { *(.text) } :text
  .rodata : { *(.rodata) } :rodata
  . = 0x80010000;
  .data : { *(.data) } :data
  /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.gnu.attributes) *(.bss) }
}
EOF

$AS -EL -mips32 -o "$work/os.o" "$work/os.s"
$AS -EL -mips32 -o "$work/noplatform.o" "$work/noplatform.s"
$AS -EL -mips32 -o "$work/local_platform.o" "$work/local_platform.s"
$AS -EL -mips32 -o "$work/rambased.o" "$work/rambased.s"
$AS -EL -mips32 -o "$work/tail.o" "$work/tail.s"
$AS -EB -mips32 -o "$work/os_be.o" "$work/os.s"
$AS -EL -mips64 -mabi=64 -o "$work/os64.o" "$work/os.s"

link boot_os.elf ram.ld os.o
link boot_noplatform.elf ram.ld noplatform.o
link boot_local_platform.elf ram.ld local_platform.o
link boot_lowentry.elf ram.ld os.o --entry=0x00400000
link boot_outside.elf outside.ld os.o
link boot_prom.elf prom.ld os.o
link boot_rambased.elf rambased.ld rambased.o
link boot_tail.elf tail.ld tail.o
link boot_be.elf ram.ld os_be.o -EB
link boot_elf64.elf ram.ld os64.o -m elf64ltsmip
$STRIP --strip-all -o "$out/boot_stripped.elf" "$out/boot_os.elf"
printf 'This is a boot image in no known format.\n' >"$out/boot_notelf.bin"
