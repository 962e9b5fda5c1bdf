# Compiled game modules: a PS-X EXE translated by kelvane-game into the game
# form and linked into a program, whose static constructor then registers the
# game's tables with the runtime.
#
#   kelvane_game_module(<target> EXE_TARGET <kelvane_mips_exe target> [SEEDS <file>])
#       Generates <target>.c in the caller's binary folder from the EXE, seeded
#       with every function symbol of the EXE's ELF (and the lines of SEEDS
#       when given), and defines the OBJECT library <target>. Link it with
#       target_link_libraries(<program> PRIVATE <target>). Properties:
#       KELVANE_GAME_UNIT (the generated C file), KELVANE_GAME_EXE (the EXE),
#       KELVANE_GAME_SEEDS (the seed file).
#
# One program links at most one game module: the module's host functions are
# file-local, but the runtime keeps one registered game.

# Script mode: writes the seed file from the ELF's symbols.
#   cmake -DKELVANE_NM=<nm> -DKELVANE_ELF=<elf> -DKELVANE_EXTRA=<file or ""> -DKELVANE_OUT=<file> -P GameModule.cmake
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED KELVANE_OUT)
  execute_process(COMMAND ${KELVANE_NM} --defined-only ${KELVANE_ELF}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot read the symbols of ${KELVANE_ELF}")
  endif()
  set(text "# Function symbols of ${KELVANE_ELF}\n")
  string(REPLACE "\n" ";" lines "${symbols}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]*([0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]) [Tt] ")
      string(APPEND text "0x${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  if(KELVANE_EXTRA)
    file(READ ${KELVANE_EXTRA} extra)
    string(APPEND text "${extra}\n")
  endif()
  file(WRITE ${KELVANE_OUT}.tmp "${text}")
  file(RENAME ${KELVANE_OUT}.tmp ${KELVANE_OUT})
  return()
endif()

include_guard(GLOBAL)
find_program(KELVANE_MIPS_NM mipsel-linux-gnu-nm)
set(KELVANE_GAME_MODULE_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(kelvane_game_module target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "EXE_TARGET;SEEDS" "")
  if(NOT ARG_EXE_TARGET)
    message(FATAL_ERROR "${target}: no EXE_TARGET given")
  endif()
  get_target_property(exe ${ARG_EXE_TARGET} KELVANE_IMAGE)
  get_target_property(elf ${ARG_EXE_TARGET} KELVANE_ELF)
  set(extra "")
  set(extra_dep "")
  if(ARG_SEEDS)
    cmake_path(ABSOLUTE_PATH ARG_SEEDS BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE extra)
    set(extra_dep ${extra})
  endif()
  set(seeds ${CMAKE_CURRENT_BINARY_DIR}/${target}_seeds.txt)
  set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}.c)
  add_custom_command(OUTPUT ${seeds}
    COMMAND ${CMAKE_COMMAND} -DKELVANE_NM=${KELVANE_MIPS_NM} -DKELVANE_ELF=${elf}
            -DKELVANE_EXTRA=${extra} -DKELVANE_OUT=${seeds} -P ${KELVANE_GAME_MODULE_SCRIPT}
    DEPENDS ${ARG_EXE_TARGET} ${elf} ${extra_dep} ${KELVANE_GAME_MODULE_SCRIPT}
    COMMENT "Seeds of ${target} from the symbols of ${ARG_EXE_TARGET}"
    VERBATIM)
  add_custom_command(OUTPUT ${unit}
    COMMAND kelvane-game --exe ${exe} --seeds ${seeds} --out ${unit}
    DEPENDS kelvane-game ${ARG_EXE_TARGET} ${exe} ${seeds}
    COMMENT "Compiling ${ARG_EXE_TARGET} into the game form"
    VERBATIM)
  add_library(${target} OBJECT ${unit})
  target_link_libraries(${target} PUBLIC kelvane_runtime)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-unused-function
                         -Wno-unused-label ${KELVANE_GENERATED_UNIT_FLAGS})
  set_target_properties(${target} PROPERTIES KELVANE_GAME_UNIT ${unit} KELVANE_GAME_EXE ${exe}
                        KELVANE_GAME_SEEDS ${seeds})
endfunction()
