// camera_holder: a program that switched its camera off without closing it. It opens a video
// capture device by its name, runs a graph from it into a null renderer for a moment (so the
// filter takes up its feed), stops the graph and keeps the filter until it is ended.
//
//   camera_holder NAME [SECONDS]   runs SECONDS (default 2), says "holding", holds for good
//
// Exit status: 2 usage, 3 no such device, 4 no graph, 5 the graph would not run.
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
// After <windows.h>, which it needs.
#include <dshow.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

// In libstrmiids.a, not declared by mingw-w64's headers.
extern "C" const CLSID CLSID_NullRenderer;

namespace {

// The device of that FriendlyName, bound to its filter; null when there is none.
IBaseFilter* device_named(const wchar_t* name) {
    ICreateDevEnum* devices = nullptr;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ICreateDevEnum, reinterpret_cast<void**>(&devices))))
        return nullptr;
    IEnumMoniker* monikers = nullptr;
    IBaseFilter* found = nullptr;
    if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0) == S_OK) {
        IMoniker* moniker = nullptr;
        while (!found && monikers->Next(1, &moniker, nullptr) == S_OK) {
            IPropertyBag* bag = nullptr;
            if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                                 reinterpret_cast<void**>(&bag)))) {
                VARIANT value;
                VariantInit(&value);
                if (SUCCEEDED(bag->Read(L"FriendlyName", &value, nullptr)) && value.vt == VT_BSTR &&
                    std::wcscmp(value.bstrVal, name) == 0)
                    moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                          reinterpret_cast<void**>(&found));
                VariantClear(&value);
                bag->Release();
            }
            moniker->Release();
        }
        monikers->Release();
    }
    devices->Release();
    return found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: camera_holder NAME [SECONDS]\n");
        return 2;
    }
    const double seconds = argc == 3 ? std::wcstod(argv[2], nullptr) : 2.0;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IBaseFilter* source = device_named(argv[1]);
    if (!source) return std::printf("no such device\n"), 3;
    IGraphBuilder* graph = nullptr;
    ICaptureGraphBuilder2* builder = nullptr;
    IBaseFilter* renderer = nullptr;
    IMediaControl* control = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&graph))) ||
        FAILED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ICaptureGraphBuilder2, reinterpret_cast<void**>(&builder))) ||
        FAILED(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&renderer))) ||
        FAILED(builder->SetFiltergraph(graph)) || FAILED(graph->AddFilter(source, L"source")) ||
        FAILED(graph->AddFilter(renderer, L"renderer")) ||
        FAILED(builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, source, nullptr,
                                     renderer)) ||
        FAILED(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control))))
        return std::printf("no graph\n"), 4;
    // No reference clock: the renderer takes each sample as it comes.
    IMediaFilter* timing = nullptr;
    if (SUCCEEDED(graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&timing)))) {
        timing->SetSyncSource(nullptr);
        timing->Release();
    }
    if (FAILED(control->Run())) return std::printf("the graph would not run\n"), 5;
    Sleep(static_cast<DWORD>(seconds * 1000));
    control->Stop();
    std::printf("holding\n");
    std::fflush(stdout);
    // The filter and its graph stay until the process is ended.
    for (;;) Sleep(INFINITE);
}
