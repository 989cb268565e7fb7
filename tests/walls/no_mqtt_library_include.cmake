# cmake -DFILES=a;b;... -P no_mqtt_library_include.cmake
# The MQTT library's headers lie on the system's include path, where the header rule cannot keep
# them out: fails when one of FILES includes one of them (<mqtt/...>).
foreach(file ${FILES})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]mqtt/")
    if(includes)
        list(APPEND found "${file}: ${includes}")
    endif()
endforeach()
if(found)
    list(JOIN found "\n" text)
    message(FATAL_ERROR "the MQTT library included by a rule kept apart from it:\n${text}")
endif()
list(LENGTH FILES count)
message(STATUS "${count} files include none of the MQTT library's headers")
