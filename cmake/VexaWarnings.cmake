# Warnings for our own code only; generated code and third-party headers are
# marked SYSTEM where they are included.
function(vexa_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VEXA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
