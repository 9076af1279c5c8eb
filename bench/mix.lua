-- wrk script: cycles through the request targets given after "--".
local targets = {}
local i = 0

function init(args)
  for _, target in ipairs(args) do targets[#targets + 1] = target end
end

function request()
  i = i % #targets + 1
  return wrk.format("GET", targets[i])
end
