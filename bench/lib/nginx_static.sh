# A static nginx for the benchmark scripts: one config serving a folder. Source it.

# nginx_static_conf WORK LISTEN WORKERS: writes $WORK/nginx.conf, which serves
# $WORK/www on LISTEN (address:port) with every temporary file under
# $WORK/nginx. nginx's worker runs as nobody, so the folders it reads are
# opened to it; the work folder is private by default.
nginx_static_conf() {
  local work=$1 listen=$2 workers=$3
  mkdir -p "$work/www" "$work/nginx"
  chmod a+rx "$work" "$work/www"
  cat > "$work/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server { listen $listen; root $work/www; }
}
CONF
}
