/*
 * Builds the engine's interceptors from two hooks: a check that looks at a request, and error
 * mappings that rewrite the error of a failed call. EngineInterceptors puts them in the order
 * their work depends on.
 */
#include "engine/interceptors.h"

#include "validate/validator.h"

namespace ostrel::engine {

std::shared_ptr<rpc::Interceptor> Validation(std::shared_ptr<validate::Validator> validator) {
  rpc::InterceptorFuncs f;
  // The captured shared_ptr keeps the validator alive as long as the interceptor.
  f.check = [validator](const base::Context&, const rpc::Call&,
                        const rpc::Message& request) -> base::Status {
    return validator->Validate(request);
  };
  return rpc::MakeInterceptor(std::move(f));
}

std::shared_ptr<rpc::Interceptor> CloudRefusals() {
  rpc::InterceptorFuncs f;
  f.map_error = [](const base::Context&, const rpc::Call&, base::Error err) -> base::Error {
    if (!err.remote()) return err;
    base::Code code = err.code().value_or(base::Code::kUnknown);
    // An error carrying kOk would read as a success, so it becomes Unknown, as does one without a
    // code.
    if (code == base::Code::kOk) code = base::Code::kUnknown;
    return base::Error::Rpc(code, err.rpc_message()).CausedBy(err);
  };
  return rpc::MakeInterceptor(std::move(f));
}

std::shared_ptr<rpc::Interceptor> UnsupportedVersion(VersionRefusal refusal) {
  rpc::InterceptorFuncs f;
  f.map_error = [refusal = std::move(refusal)](const base::Context&, const rpc::Call&,
                                               base::Error err) -> base::Error {
    // Asked anew at each failure, so a refusal that arrives or ends later takes effect at once. An
    // empty function leaves errors unchanged.
    if (refusal) {
      if (auto refused = refusal()) return *refused;
    }
    return err;
  };
  return rpc::MakeInterceptor(std::move(f));
}

std::vector<std::shared_ptr<rpc::Interceptor>> EngineInterceptors(
    std::shared_ptr<validate::Validator> validator, VersionRefusal refusal) {
  // Outermost first. The server runs request checks just before the handler, so a refused
  // request travels back through the version refusal and the cloud refusals like a handler's
  // error.
  return {Validation(std::move(validator)), CloudRefusals(),
          UnsupportedVersion(std::move(refusal))};
}

}  // namespace ostrel::engine
