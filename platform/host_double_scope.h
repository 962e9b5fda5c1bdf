// A scripted host double installed for the scope of a test: the constructor
// installs it with a fresh script, the destructor puts the SDL backend back.
#pragma once

template <typename State, State& (*Install)(), void (*Uninstall)()>
class HostDoubleScope {
public:
    HostDoubleScope() : state_(Install()) {}
    ~HostDoubleScope() { Uninstall(); }
    HostDoubleScope(const HostDoubleScope&) = delete;
    HostDoubleScope& operator=(const HostDoubleScope&) = delete;
    State& operator*() const { return state_; }
    State* operator->() const { return &state_; }

private:
    State& state_;
};
