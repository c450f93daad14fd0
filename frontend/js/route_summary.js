// What a route will take before it starts: its length along the line it
// plays, and its time at the chosen speed (or at its recorded pace) with the
// waits it makes, as one sentence.
import { haversine } from './cooldown.js';
import { distance, duration, kmh } from './format.js';

export function lineLength(points) {
  let metres = 0;
  for (let i = 1; i < points.length; i += 1) metres += haversine(points[i - 1], points[i]);
  return metres;
}

// The user's stops the route waits at on its way: a route never waits where
// it starts and ends, but a loop waits once more where it turns.
function waitsOnTheWay(line, stops, loop) {
  const ends = [line[0], line[line.length - 1]];
  const between = stops.filter((s) => ends.every((e) => haversine([s.lat, s.lon], e) > 1)).length;
  return between + (loop ? 1 : 0);
}

// `line` is what the route plays, `body` the route as it would be sent.
export function routeSummary(line, body) {
  const metres = lineLength(line);
  const known = (body.times || []).filter((t) => t !== null && t !== undefined);
  const recorded = body.times && known.length >= 2 ? (known.at(-1) - known[0]) / (body.time_scale || 1) : null;
  const moving = recorded ?? (body.speed > 0 ? metres / body.speed : 0);
  const low = body.wait_s ?? 0;
  const high = body.wait_max_s ?? low;
  const waits = low || high ? waitsOnTheWay(line, body.points, body.loop) : 0;
  const eachWay = body.loop ? ' each way' : '';

  const about = (s) => duration(Math.round(s));
  const took = waits && high > low ? `from ${about(moving + waits * low)} to ${about(moving + waits * high)}`
    : `about ${about(moving + waits * low)}`;
  const pace = recorded === null ? `at ${kmh(body.speed)} km/h`
    : body.time_scale === 1 ? 'at the recorded pace' : `at ${body.time_scale} times the recorded pace`;
  let text = `The route is ${distance(metres)}${eachWay}: ${took}${eachWay} ${pace}`;
  if (waits) text += `, with ${waits === 1 ? 'a wait' : `${waits} waits`} of ${high > low ? `${about(low)} to ${about(high)}` : about(low)}`;
  text += '.';
  if (body.loop) text += ' A loop goes back and forth until it is stopped.';
  return text;
}
