# Compiler and linker flags shared by every target of the project.

add_compile_options(-Wall -Wextra -Wpedantic)
if(KELVANE_WERROR)
  add_compile_options(-Werror)
endif()

# Hardening as a distribution builds it.
add_compile_options(-fstack-protector-strong)
add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
add_link_options(LINKER:-z,relro,-z,now)

if(KELVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fno-gnu-unique KELVANE_HAVE_NO_GNU_UNIQUE)

# Link-time optimisation inside each library in the optimised builds: calls
# between a library's own source files are inlined as calls within one are.
include(CheckIPOSupported)
check_ipo_supported(RESULT KELVANE_HAVE_IPO OUTPUT KELVANE_IPO_OUTPUT LANGUAGES CXX)

# Flags of the project's shared libraries: only what is marked is exported,
# and no unique symbols, which would pin a library in memory after dlclose.
function(kelvane_library_flags target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(KELVANE_HAVE_NO_GNU_UNIQUE)
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
  # Nothing interposes the libraries' symbols: calls between a library's own
  # exported functions bind inside it and can be inlined.
  target_compile_options(${target} PRIVATE -fno-semantic-interposition)
  # Calls into the other libraries go straight through the global offset
  # table, which -z now fills at load: no stub on the way.
  target_compile_options(${target} PRIVATE -fno-plt)
  # The objects of an object library are also linked straight into test
  # executables, which must not be link-time optimised themselves (it would
  # hide their replacement allocator from the platform's libraries): they get
  # machine code beside the compiler's intermediate code, which only GCC can
  # put in one object.
  get_target_property(type ${target} TYPE)
  if(KELVANE_HAVE_IPO AND (NOT type STREQUAL "OBJECT_LIBRARY" OR
                           CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
    set_target_properties(${target} PROPERTIES
      INTERPROCEDURAL_OPTIMIZATION_RELEASE ON
      INTERPROCEDURAL_OPTIMIZATION_RELWITHDEBINFO ON
      INTERPROCEDURAL_OPTIMIZATION_MINSIZEREL ON)
    if(type STREQUAL "OBJECT_LIBRARY")
      target_compile_options(${target} PRIVATE
        $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-ffat-lto-objects>)
    endif()
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    # Calls between a library's own exported functions bind inside it at link
    # time instead of through the procedure linkage table.
    target_link_options(${target} PRIVATE LINKER:--no-undefined LINKER:-Bsymbolic-functions)
  endif()
endfunction()
