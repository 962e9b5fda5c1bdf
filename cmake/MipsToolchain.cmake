# MIPS R3000A guest code: functions that compile C and assembly with Debian's
# mipsel-linux-gnu cross compiler into PS-X EXE files and 512 KiB ROM images.
#
#   kelvane_mips_library(<target> SOURCES ... [INCLUDES ...] [DEFINES ...] [CFLAGS ...])
#       A static archive. Properties: KELVANE_ARCHIVE, KELVANE_INCLUDES.
#   kelvane_mips_exe(<target> SOURCES ... [LOAD_ADDR addr] [STACK addr] [LIBS ...]
#                    [LINKER_SCRIPT file] [INCLUDES ...] [DEFINES ...] [CFLAGS ...] [LDFLAGS ...])
#       A PS-X EXE loaded at LOAD_ADDR (default 0x80010000), started by the
#       runtime's crt0 unless the program defines _start itself.
#   kelvane_mips_rom(<target> SOURCES ... [LINKER_SCRIPT file] [LIBS ...]
#                    [INCLUDES ...] [DEFINES ...] [CFLAGS ...] [LDFLAGS ...])
#       A raw 512 KiB ROM image for 0xBFC00000. The default script
#       (guest/rt/rom.ld) starts with section .text.reset; pass a script to
#       place blobs at fixed ROM offsets (AT() gives the ROM address).
#
# Relative paths are taken from the calling folder (CMAKE_CURRENT_SOURCE_DIR);
# rules in an included .cmake file pass ${CMAKE_CURRENT_LIST_DIR}/... instead.
# Images land in the caller's binary folder as <target>.exe / <target>.bin next
# to <target>.elf and <target>.map. Target properties: KELVANE_IMAGE (the EXE or
# ROM file), KELVANE_ELF. Every image's ELF is appended to the global property
# KELVANE_MIPS_IMAGES, which the MIPS I check of the tests disassembles.
#
# Every image links the guest runtime (target kelvane_rt from guest/rt: 64-bit
# arithmetic helpers, memcpy and friends, crt0) and never Debian's libgcc, which
# holds instructions the R3000A lacks.

# Script mode: checks the size of a finished ROM image.
#   cmake -DKELVANE_ROM_FILE=<file> -DKELVANE_ROM_SIZE=<bytes> -P MipsToolchain.cmake
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED KELVANE_ROM_FILE)
  file(SIZE "${KELVANE_ROM_FILE}" rom_size)
  if(NOT rom_size EQUAL KELVANE_ROM_SIZE)
    file(REMOVE "${KELVANE_ROM_FILE}")
    message(FATAL_ERROR "ROM image ${KELVANE_ROM_FILE} is ${rom_size} bytes, expected "
      "${KELVANE_ROM_SIZE}: the lowest loaded section must start at ROM offset 0 and "
      "nothing may lie past the end of the ROM")
  endif()
  return()
endif()

find_program(KELVANE_MIPS_CC mipsel-linux-gnu-gcc)
find_program(KELVANE_MIPS_AR mipsel-linux-gnu-ar)
find_program(KELVANE_MIPS_OBJCOPY mipsel-linux-gnu-objcopy)
find_program(KELVANE_MIPS_OBJDUMP mipsel-linux-gnu-objdump)
if(NOT KELVANE_MIPS_CC OR NOT KELVANE_MIPS_AR OR NOT KELVANE_MIPS_OBJCOPY OR NOT KELVANE_MIPS_OBJDUMP)
  message(FATAL_ERROR "The MIPS cross toolchain is missing: install gcc-mipsel-linux-gnu "
    "and binutils-mipsel-linux-gnu (scripts/install-deps.sh does)")
endif()

set(KELVANE_MIPS_RT_DIR ${CMAKE_CURRENT_LIST_DIR}/../guest/rt)
cmake_path(NORMAL_PATH KELVANE_MIPS_RT_DIR)
set(KELVANE_MIPS_TOOLCHAIN_FILE ${CMAKE_CURRENT_LIST_FILE})

# R3000A, no FPU, absolute addressing, nothing gp-relative, no host C library.
set(KELVANE_MIPS_CFLAGS
  -march=r3000 -msoft-float -mno-abicalls -fno-pic -G0 -mno-gpopt
  -nostdlib -ffreestanding -fno-stack-protector
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -std=gnu99 -O2 -g -Wall -Wextra)
set(KELVANE_MIPS_LDFLAGS
  -march=r3000 -msoft-float -mno-abicalls -fno-pic -G0
  -nostdlib -static -no-pie -Wl,--build-id=none)

# Object files of one target. Sets <out_var> to the list of object paths.
function(_kelvane_mips_compile target out_var)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "" "SOURCES;INCLUDES;DEFINES;CFLAGS;LIBS")
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "${target}: no SOURCES given")
  endif()
  set(includes ${KELVANE_MIPS_RT_DIR})
  foreach(dir IN LISTS ARG_INCLUDES)
    cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    list(APPEND includes ${dir})
  endforeach()
  list(TRANSFORM includes PREPEND -I)
  # Libraries may be defined later in the configure run: read their include
  # folders at generate time.
  foreach(lib IN LISTS ARG_LIBS)
    set(lib_includes "$<TARGET_PROPERTY:${lib},KELVANE_INCLUDES>")
    list(APPEND includes "$<$<BOOL:${lib_includes}>:-I$<JOIN:${lib_includes},$<SEMICOLON>-I>>")
  endforeach()
  set(defines ${ARG_DEFINES})
  list(TRANSFORM defines PREPEND -D)

  set(objects "")
  set(objdir ${CMAKE_CURRENT_BINARY_DIR}/${target}.mips)
  foreach(src IN LISTS ARG_SOURCES)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    cmake_path(RELATIVE_PATH src BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rel)
    string(REPLACE "../" "__/" rel "${rel}")
    set(obj ${objdir}/${rel}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${KELVANE_COMPILER_LAUNCHER} ${KELVANE_MIPS_CC} ${KELVANE_MIPS_CFLAGS} ${ARG_CFLAGS}
              ${includes} ${defines} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "MIPS compiling ${rel}"
      VERBATIM COMMAND_EXPAND_LISTS)
    list(APPEND objects ${obj})
  endforeach()
  set(${out_var} ${objects} PARENT_SCOPE)
endfunction()

function(kelvane_mips_library target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;INCLUDES;DEFINES;CFLAGS")
  _kelvane_mips_compile(${target} objects SOURCES ${ARG_SOURCES} INCLUDES ${ARG_INCLUDES}
                        DEFINES ${ARG_DEFINES} CFLAGS ${ARG_CFLAGS})
  set(archive ${CMAKE_CURRENT_BINARY_DIR}/lib${target}.a)
  add_custom_command(OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${archive}
    COMMAND ${KELVANE_MIPS_AR} rcs ${archive} ${objects}
    DEPENDS ${objects}
    COMMENT "MIPS archive lib${target}.a"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${archive})
  set(includes "")
  foreach(dir IN LISTS ARG_INCLUDES)
    cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    list(APPEND includes ${dir})
  endforeach()
  set_target_properties(${target} PROPERTIES KELVANE_ARCHIVE ${archive} KELVANE_INCLUDES "${includes}")
endfunction()

# Compiles and links one image; sets <elf_var> to the ELF path.
function(_kelvane_mips_link target elf_var default_script)
  cmake_parse_arguments(PARSE_ARGV 3 ARG "" "LINKER_SCRIPT"
                        "SOURCES;LIBS;INCLUDES;DEFINES;CFLAGS;LDFLAGS")
  _kelvane_mips_compile(${target} objects SOURCES ${ARG_SOURCES} INCLUDES ${ARG_INCLUDES}
                        DEFINES ${ARG_DEFINES} CFLAGS ${ARG_CFLAGS} LIBS ${ARG_LIBS})
  set(script ${default_script})
  if(ARG_LINKER_SCRIPT)
    cmake_path(ABSOLUTE_PATH ARG_LINKER_SCRIPT BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
               NORMALIZE OUTPUT_VARIABLE script)
  endif()
  set(archives "")
  foreach(lib IN LISTS ARG_LIBS ITEMS kelvane_rt)
    list(APPEND archives "$<TARGET_PROPERTY:${lib},KELVANE_ARCHIVE>")
  endforeach()
  set(elf ${CMAKE_CURRENT_BINARY_DIR}/${target}.elf)
  add_custom_command(OUTPUT ${elf}
    COMMAND ${KELVANE_MIPS_CC} ${KELVANE_MIPS_LDFLAGS} -T ${script} ${ARG_LDFLAGS}
            -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${target}.map -o ${elf} ${objects}
            -Wl,--start-group ${archives} -Wl,--end-group
    DEPENDS ${objects} ${archives} ${script} ${ARG_LIBS} kelvane_rt
    COMMENT "MIPS linking ${target}.elf"
    VERBATIM COMMAND_EXPAND_LISTS)
  set_property(GLOBAL APPEND PROPERTY KELVANE_MIPS_IMAGES ${elf})
  set(${elf_var} ${elf} PARENT_SCOPE)
endfunction()

function(kelvane_mips_exe target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "LOAD_ADDR;STACK;LINKER_SCRIPT"
                        "SOURCES;LIBS;INCLUDES;DEFINES;CFLAGS;LDFLAGS")
  if(NOT ARG_LOAD_ADDR)
    set(ARG_LOAD_ADDR 0x80010000)
  endif()
  set(stack "")
  if(ARG_STACK)
    set(stack --stack ${ARG_STACK})
  endif()
  _kelvane_mips_link(${target} elf ${KELVANE_MIPS_RT_DIR}/psxexe.ld
    SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} INCLUDES ${ARG_INCLUDES} DEFINES ${ARG_DEFINES}
    CFLAGS ${ARG_CFLAGS} LINKER_SCRIPT ${ARG_LINKER_SCRIPT}
    LDFLAGS -Wl,--defsym=__load_addr=${ARG_LOAD_ADDR} ${ARG_LDFLAGS})
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/${target}.exe)
  add_custom_command(OUTPUT ${exe}
    COMMAND mkpsxexe ${elf} -o ${exe} ${stack}
    DEPENDS ${elf} mkpsxexe
    COMMENT "PS-X EXE ${target}.exe"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${exe})
  set_target_properties(${target} PROPERTIES KELVANE_IMAGE ${exe} KELVANE_ELF ${elf})
endfunction()

function(kelvane_mips_rom target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "LINKER_SCRIPT"
                        "SOURCES;LIBS;INCLUDES;DEFINES;CFLAGS;LDFLAGS")
  _kelvane_mips_link(${target} elf ${KELVANE_MIPS_RT_DIR}/rom.ld
    SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} INCLUDES ${ARG_INCLUDES} DEFINES ${ARG_DEFINES}
    CFLAGS ${ARG_CFLAGS} LINKER_SCRIPT ${ARG_LINKER_SCRIPT} LDFLAGS ${ARG_LDFLAGS})
  set(rom ${CMAKE_CURRENT_BINARY_DIR}/${target}.bin)
  # The raw dump starts at the lowest ROM (load) address; padding to the ROM's
  # end and the size check make sure that is offset 0 and nothing overflows.
  # BFD sign-extends 32-bit MIPS addresses, hence the 64-bit end address.
  add_custom_command(OUTPUT ${rom}
    COMMAND ${KELVANE_MIPS_OBJCOPY} -O binary --gap-fill=0 --pad-to=0xFFFFFFFFBFC80000 ${elf} ${rom}
    COMMAND ${CMAKE_COMMAND} -DKELVANE_ROM_FILE=${rom} -DKELVANE_ROM_SIZE=524288
            -P ${KELVANE_MIPS_TOOLCHAIN_FILE}
    DEPENDS ${elf} ${KELVANE_MIPS_TOOLCHAIN_FILE}
    COMMENT "ROM image ${target}.bin"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${rom})
  set_target_properties(${target} PROPERTIES KELVANE_IMAGE ${rom} KELVANE_ELF ${elf})
endfunction()
