# Writes the seeds too large to keep in the tree into OUT/<target>/:
# 100,000 nested "[" and "{", and 1 MB of "[", each in the form its target
# reads (after the four cut bytes for the targets that cut their input, as a
# "data: " line for the stream parsers). A target listed nowhere here has
# none; fuzz/CMakeLists.txt runs this script when the build is configured,
# and again after a change to it.
#   cmake -DOUT=<dir> -P big_seeds.cmake
if(NOT OUT)
  message(FATAL_ERROR "big_seeds.cmake: set OUT")
endif()
string(REPEAT "[" 100000 deep_arrays)
string(REPEAT "{" 100000 deep_objects)
string(REPEAT "[" 1048576 mb_arrays)
# Nested objects with keys, as JSON and as block bodies write them.
string(REPEAT "{\"a\":" 100000 deep_keyed)
string(REPEAT "{a: " 100000 deep_body_keyed)
# Four cut bytes ("G": pieces of 1 to 8 bytes; "abc": the seed of their sizes).
set(cut "Gabc")

function(seed target name text)
  file(WRITE ${OUT}/${target}/${name} "${text}")
endfunction()

foreach(t json_reader body_grammar)
  seed(${t} deep_arrays "${deep_arrays}")
  seed(${t} deep_objects "${deep_objects}")
  seed(${t} mb_arrays "${mb_arrays}")
endforeach()
seed(json_reader deep_keyed "${deep_keyed}")
seed(body_grammar deep_body_keyed "${deep_body_keyed}")
foreach(t block_scanner)
  seed(${t} deep_arrays "${cut}[tool_call: search]\n${deep_arrays}\n[/tool_call]")
  seed(${t} deep_objects "${cut}[tool_call: search]\n${deep_objects}\n[/tool_call]")
  seed(${t} mb_arrays "${cut}${mb_arrays}")
endforeach()
foreach(t openai_sse gemini_sse)
  seed(${t} deep_arrays "${cut}data: ${deep_arrays}\n\n")
  seed(${t} deep_objects "${cut}data: ${deep_objects}\n\n")
  seed(${t} deep_keyed "${cut}data: ${deep_keyed}\n\n")
  seed(${t} mb_arrays "${cut}data: ${mb_arrays}\n\n")
endforeach()
# One document, as its target reads it: deep values under a member the
# direct reading skips and under the tool calls it parses, and a 1 MB text.
string(REPEAT "x" 1048576 mb_text)
seed(openai_document deep_arrays "{\"other\":${deep_arrays}}")
seed(openai_document deep_keyed "${deep_keyed}")
seed(openai_document deep_tool_calls "{\"choices\":[{\"delta\":{\"tool_calls\":${deep_arrays}}}]}")
seed(openai_document mb_content "{\"choices\":[{\"delta\":{\"content\":\"${mb_text}\"}}]}")
