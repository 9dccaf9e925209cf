// Orvane Wallet on Linux: the host over the desktop backend where a display is present, else over
// the headless one, whose missing web view sends the page to the browser.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/gtk/host_platform_gtk.hpp"
#include "platform/host_platform_linux.hpp"
#include "window_host/host_core.hpp"

int main(int argc, char** argv) {
    orv::platform::LinuxHostOptions options;
    options.own_variables = orv::platform::set_desktop_environment();
    const bool display = orv::platform::gtk_display_present(argc, argv);
    for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
    options.browser_program = "xdg-open";
    int code = 0;
    {
        std::unique_ptr<orv::platform::LinuxHostPlatform> os;
        if (display)
            os = std::make_unique<orv::platform::GtkHostPlatform>(std::move(options));
        else
            os = std::make_unique<orv::platform::LinuxHostPlatform>(std::move(options));
        orv::host::HostCore core(*os);
        code = core.host_main();
        os->release_single_instance();
    }
    // Like the end of a Windows process, this ends the workers that are still waiting.
    std::fflush(nullptr);
    std::_Exit(code);
}
