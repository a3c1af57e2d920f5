# window_latency (bench/window_bench.sh): how long the GanderTest window's
# events wait while it captures. Included from bench/CMakeLists.txt.
find_package(Qt6 REQUIRED COMPONENTS Test Widgets)
add_executable(window_latency window_latency.cpp)
target_link_libraries(window_latency PRIVATE gander_app gander_dump Qt6::Test Qt6::Widgets)
