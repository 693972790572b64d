-- Heartbeats of registered modules picked at random:
--   wrk -s heartbeat.lua <url> -- <prefix> <count> [token]
-- beats PUT /api/module/v1/discovery/<prefix>-<n> with n in 1..count, the names that
-- api_wrk.sh seeds; with a token, as "Authorization: Bearer <token>" (auth_wrk.sh). The
-- requests are built once per thread, so that the load generator spends its time sending, not
-- formatting.
local thread_count = 0

function setup(thread)
  thread:set("thread_id", thread_count)
  thread_count = thread_count + 1
end

local requests = {}

function init(args)
  local prefix, count, token = args[1], tonumber(args[2]), args[3]
  local headers = token and { Authorization = "Bearer " .. token } or nil
  for n = 1, count do
    requests[n] = wrk.format("PUT", string.format("/api/module/v1/discovery/%s-%d", prefix, n),
      headers)
  end
  -- Each thread has a Lua state of its own: without a seed of its own, all draw the same names.
  math.randomseed(os.time() * 64 + thread_id)
end

function request()
  return requests[math.random(#requests)]
end
