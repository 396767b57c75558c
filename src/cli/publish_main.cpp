// `orvelstream-publish`: the streaming command in a process of its own. `orvelstream publish`
// hands over to it (exec) so that a stream without the window never loads the window's libraries
// (the web engine, its speech voices, GTK): some 30 MB of a 1080p stream's resident memory.
#include <string_view>
#include <vector>

#include "cli/publish_command.h"
#include "core/log.h"
#include "core/memory_policy.h"
#include "core/secret_environment.h"

int main(int argc, char** argv) {
    // First, while this is the only thread: nothing the stream starts inherits them.
    orvel::take_secret_environment();
    orvel::return_large_buffers_to_the_system();
    orvel::keep_memory_in_small_pages();
    orvel::log::init();
    std::vector<std::string_view> words(argv + 1, argv + argc);
    return orvel::cli::run_publish(words);
}
