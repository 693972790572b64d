-- Registrations of modules never seen before:
--   wrk -s register.lua <url> -- <prefix> <back_url>
-- posts to /api/module/v1/discovery a module named <prefix>-<start>-<thread>-<n>, where start
-- is the second the run began and n counts the thread's requests: every request registers a new
-- name, as runs of a second or more never begin in the same second.
local thread_count = 0

function setup(thread)
  thread:set("thread_id", thread_count)
  thread_count = thread_count + 1
end

local prefix, back_url
local sent = 0
local headers = { ["Content-Type"] = "application/json" }

function init(args)
  prefix, back_url = string.format("%s-%d", args[1], os.time()), args[2]
end

function request()
  sent = sent + 1
  local name = string.format("%s-%d-%d", prefix, thread_id, sent)
  local body = string.format(
    '{"name":"%s","display_name":"%s","type":"core","version":"1.0.0",'
      .. '"back_url":"%s","heartbeat_interval":3600}', name, name, back_url)
  return wrk.format("POST", "/api/module/v1/discovery", headers, body)
end
