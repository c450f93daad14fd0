#pragma once

#include <stdexcept>
#include <string>

namespace wandrel::server {

// The failures of the server's own rooms. Each leaves where it arises as an
// exception and becomes its answer in one place (api/replies.hpp); the
// text is for the user.

// A request that does not fit the record its endpoint declares.
struct ValidationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An action that was not done, and why.
class ActionRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The phone an action names is not one in use.
class PhoneNotInUse : public ActionRefused {
  public:
    PhoneNotInUse() : ActionRefused("That iPhone is not connected.") {}
};

// A following that would make a phone follow itself, or a chain of them.
class FollowRefused : public ActionRefused {
  public:
    using ActionRefused::ActionRefused;
};

// The road-route service gave no route that can be played.
class RoadRouteFailed : public ActionRefused {
  public:
    using ActionRefused::ActionRefused;
};

// A saved route may not take a name another one has.
class RouteNameTaken : public ActionRefused {
  public:
    explicit RouteNameTaken(const std::string& name)
        : ActionRefused("A route named “" + name + "” is already saved: choose another name.") {}
};

// A change the store could not write: nothing of it was kept (no paths, no
// library words in the text).
class StoreWriteError : public ActionRefused {
  public:
    using ActionRefused::ActionRefused;
};

// A change to an entry that is not the one the caller saw there (another
// window changed the list meanwhile): nothing was changed.
class StoreConflict : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace wandrel::server
