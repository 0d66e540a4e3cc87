#pragma once

#include <cstdint>

/*  The part of the CLAP plug-in ABI that describing a module needs, and no more: the entry
    that a module exports, the plug-in factory that it hands out and the descriptors in it.
    The layouts are the ABI's, field for field; nothing here creates a plug-in, so the host
    and plug-in structures are left out, and a pointer to them is left opaque.
*/

#if defined (_WIN32)
 #define TELVOR_CLAP_ABI __cdecl
#else
 #define TELVOR_CLAP_ABI
#endif

extern "C"
{
    struct telvor_clap_version
    {
        uint32_t major, minor, revision;
    };

    struct telvor_clap_plugin_descriptor
    {
        telvor_clap_version clap_version;
        const char* id;
        const char* name;
        const char* vendor;
        const char* url;
        const char* manual_url;
        const char* support_url;
        const char* version;
        const char* description;
        const char* const* features;   // ends with a null pointer
    };

    struct telvor_clap_plugin_factory
    {
        uint32_t (TELVOR_CLAP_ABI* get_plugin_count) (const telvor_clap_plugin_factory*);
        const telvor_clap_plugin_descriptor* (TELVOR_CLAP_ABI* get_plugin_descriptor) (const telvor_clap_plugin_factory*, uint32_t index);
        const void* (TELVOR_CLAP_ABI* create_plugin) (const telvor_clap_plugin_factory*, const void* host, const char* pluginId);
    };

    struct telvor_clap_plugin_entry
    {
        telvor_clap_version clap_version;
        bool (TELVOR_CLAP_ABI* init) (const char* pluginPath);
        void (TELVOR_CLAP_ABI* deinit) ();
        const void* (TELVOR_CLAP_ABI* get_factory) (const char* factoryId);
    };
}
