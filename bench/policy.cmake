# The policy benchmark measures against RapidJSON (header-only) and simdjson.
find_package(RapidJSON REQUIRED)
find_package(simdjson REQUIRED)
target_include_directories(bench_policy PRIVATE ${RAPIDJSON_INCLUDE_DIRS} ${CMAKE_SOURCE_DIR}/bench)
target_link_libraries(bench_policy PRIVATE simdjson::simdjson)
