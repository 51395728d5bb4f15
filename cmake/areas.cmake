# Each area of src/ is one static library. Its headers are reachable only
# through the include folder it is given here, which holds a link named after
# the area (build/areas/<target>/<area> -> src/<area>); a target sees the
# headers of the areas it links and of no other, so an include of an area it
# must not use fails to compile.

set(HALVO_AREAS_DIR ${PROJECT_BINARY_DIR}/areas)

# halvo_area_includes(TARGET SCOPE AREA [FILES file...])
# Adds to TARGET (with SCOPE, PUBLIC/PRIVATE/INTERFACE) an include folder in
# which "AREA/..." names the files of src/AREA: the whole folder, or with
# FILES only the files listed (paths relative to src/AREA).
function(halvo_area_includes target scope area)
    cmake_parse_arguments(ARG "" "NAME" "FILES" ${ARGN})
    set(name ${target})
    if(ARG_NAME)
        set(name ${ARG_NAME})
    endif()
    set(root ${HALVO_AREAS_DIR}/${name})
    set(source ${PROJECT_SOURCE_DIR}/src/${area})
    # Made afresh at each configure: a link left from an earlier list of files
    # would let a header through that the target may no longer see.
    file(REMOVE_RECURSE ${root})
    if(ARG_FILES)
        foreach(file IN LISTS ARG_FILES)
            get_filename_component(dir ${root}/${area}/${file} DIRECTORY)
            file(MAKE_DIRECTORY ${dir})
            file(CREATE_LINK ${source}/${file} ${root}/${area}/${file} SYMBOLIC)
        endforeach()
    else()
        file(MAKE_DIRECTORY ${root})
        file(CREATE_LINK ${source} ${root}/${area} SYMBOLIC)
    endif()
    target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>)
endfunction()

# halvo_area(TARGET AREA SOURCES... [LINKS target...])
# A static library of the sources of src/AREA that exposes its own headers to
# whoever links it, and links the targets given (whose headers it may use).
function(halvo_area target area)
    cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
    add_library(${target} STATIC ${ARG_SOURCES})
    halvo_area_includes(${target} PUBLIC ${area})
    target_link_libraries(${target} PUBLIC ${ARG_LINKS})
endfunction()
